#include "AppTestSupport.h"

#include "KinologApp/SingleInstance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include <gmock/gmock.h>

#include <atomic>
#include <future>

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(SingleInstance, TheNameDependsOnThePerUserFolderOnly) {
    EXPECT_EQ(SingleInstance::nameFor("/home/a/.local/share/kinolog"),
              SingleInstance::nameFor("/home/a/.local/share/kinolog"));
    EXPECT_NE(SingleInstance::nameFor("/home/a/.local/share/kinolog"),
              SingleInstance::nameFor("/home/b/.local/share/kinolog"));
    EXPECT_LE(SingleInstance::nameFor(std::string(4000, 'x')).size(), 48) << "short enough for a socket path";
}

// A later launch finds the first one and hands it its files, byte for byte, in order.
TEST(SingleInstance, ALaterLaunchHandsItsFilesToTheFirst) {
    const test::TemporaryFolder folder{"kl-instance"};
    const QString name = SingleInstance::nameFor(folder.path());
    SingleInstance first(name);
    ASSERT_TRUE(first.becomePrimary());
    SingleInstance second(name);
    ASSERT_FALSE(second.becomePrimary()) << "the lock is taken";

    std::vector<std::vector<fs::path>> received;
    QObject::connect(&first, &SingleInstance::filesHandedOver,
                     [&](const std::vector<fs::path>& files) { received.push_back(files); });
    const std::vector<fs::path> files = {"/videos/a b.mov", std::string("/videos/line\nbreak-\xff.mp4"), "/c.mkv"};
    for (const auto& handed : {files, std::vector<fs::path>{}}) {
        received.clear();
        auto delivered = std::async(std::launch::async, [&] { return second.handOver(handed, 5s); });
        ASSERT_TRUE(testing::waitUntil([&] { return !received.empty(); }));
        EXPECT_EQ(delivered.get(), SingleInstance::HandOver::taken);
        EXPECT_THAT(received, ElementsAre(handed));
    }
}

TEST(SingleInstance, HandingOverWithoutARunningInstanceFailsInTime) {
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance nobody(SingleInstance::nameFor(folder.path()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nobody.handOver({"/videos/a.mov"}, 300ms), SingleInstance::HandOver::refused);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A program that is ending takes no files; the later launch then waits for it and starts on its own.
TEST(SingleInstance, AHandOverThatIsNotAcknowledgedFailsAndTheLaterLaunchStartsOnItsOwn) {
    const test::TemporaryFolder folder{"kl-instance"};
    const QString name = SingleInstance::nameFor(folder.path());
    auto first = std::make_unique<SingleInstance>(name);
    ASSERT_TRUE(first->becomePrimary());
    bool received = false;
    QObject::connect(first.get(), &SingleInstance::filesHandedOver, [&] { received = true; });
    first->stopListening();

    SingleInstance second(name);
    EXPECT_EQ(second.handOver({"/videos/a.mov"}, 300ms), SingleInstance::HandOver::refused);
    EXPECT_FALSE(second.becomePrimary(200ms)) << "the first still holds the lock while it ends";
    first.reset();
    EXPECT_TRUE(second.becomePrimary(2s));
    EXPECT_FALSE(received);
}

// A launch while the first program ends, however long its end takes, waits for it and then starts
// on its own with its files: they are never dropped. It says so early and starts as soon as the
// first is gone, not when its time-out for a hand-over has run out (a minute here, far beyond the
// loose bounds below).
TEST(SingleInstance, ALaunchDuringALongEndWaitsForItAndStartsOnceItIsGone) {
    const test::TemporaryFolder folder{"kl-instance"};
    const QString name = SingleInstance::nameFor(folder.path());
    auto first = std::make_unique<SingleInstance>(name);
    ASSERT_TRUE(first->becomePrimary());
    first->stopListening();

    std::atomic<bool> waiting = false;
    auto launched = std::async(std::launch::async, [&] {
        SingleInstance later(name);
        return later.launch({"/videos/a.mov"}, 60s, [&] { waiting = true; });
    });
    ASSERT_TRUE(testing::waitUntil([&] { return waiting.load(); }, 20s)) << "it gave up or never said it waits";
    EXPECT_EQ(launched.wait_for(1s), std::future_status::timeout) << "it waits while the first still ends";
    first.reset();
    ASSERT_EQ(launched.wait_for(20s), std::future_status::ready) << "it waited on after the first had ended";
    EXPECT_EQ(launched.get(), SingleInstance::Launch::primary);
}

// The running instance confirms a hand-over only once its receiver has kept the files; files it could
// not keep are not confirmed, and the later launch does not start a second program for them.
TEST(SingleInstance, AHandOverIsConfirmedOnlyOnceItsFilesAreKept) {
    const test::TemporaryFolder folder{"kl-instance"};
    const QString name = SingleInstance::nameFor(folder.path());
    SingleInstance first(name);
    ASSERT_TRUE(first.becomePrimary());
    std::vector<std::vector<fs::path>> kept;
    bool keeps = true;
    first.setReceiver([&](const std::vector<fs::path>& files) {
        kept.push_back(files);
        return keeps;
    });
    std::vector<fs::path> shown;
    QObject::connect(&first, &SingleInstance::filesHandedOver,
                     [&](const std::vector<fs::path>& files) { shown = files; });

    for (const bool keeping : {true, false}) {
        keeps = keeping;
        kept.clear();
        auto launched = std::async(std::launch::async, [&] {
            SingleInstance later(name);
            return later.launch({"/videos/a.mov"}, 5s, {});
        });
        ASSERT_TRUE(testing::waitUntil([&] { return launched.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(launched.get(), keeping ? SingleInstance::Launch::handedOver : SingleInstance::Launch::unconfirmed);
        EXPECT_THAT(kept, ElementsAre(std::vector<fs::path>{"/videos/a.mov"}));
        EXPECT_THAT(shown, ElementsAre("/videos/a.mov")) << "the window comes to the front all the same";
    }
}

TEST(SingleInstance, AFirstLaunchBecomesTheInstanceAndALaterOneHandsOver) {
    const test::TemporaryFolder folder{"kl-instance"};
    const QString name = SingleInstance::nameFor(folder.path());
    SingleInstance first(name);
    EXPECT_EQ(first.launch({}, 300ms, {}), SingleInstance::Launch::primary);
    std::vector<fs::path> received;
    QObject::connect(&first, &SingleInstance::filesHandedOver,
                     [&](const std::vector<fs::path>& files) { received = files; });
    auto launched = std::async(std::launch::async, [&] {
        SingleInstance later(name);
        return later.launch({"/videos/b.mov"}, 5s, {});
    });
    ASSERT_TRUE(testing::waitUntil([&] { return launched.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(launched.get(), SingleInstance::Launch::handedOver);
    EXPECT_THAT(received, ElementsAre("/videos/b.mov"));
}

// A peer that reads the files but never answers (a program stuck in its teardown) does not count as
// having taken them.
TEST(SingleInstance, APeerThatNeverAnswersHasNotTakenTheFiles) {
    const test::TemporaryFolder folder{"kl-instance"};
    const QString name = SingleInstance::nameFor(folder.path());
    QLocalServer silent;
    ASSERT_TRUE(silent.listen(name));
    QByteArray read;
    QObject::connect(&silent, &QLocalServer::newConnection, [&] {
        QLocalSocket* socket = silent.nextPendingConnection();
        QObject::connect(socket, &QLocalSocket::readyRead, [&read, socket] { read += socket->readAll(); });
    });
    const SingleInstance later(name);
    auto delivered = std::async(std::launch::async, [&] { return later.handOver({"/videos/a.mov"}, 300ms); });
    ASSERT_TRUE(testing::waitUntil([&] { return delivered.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_EQ(delivered.get(), SingleInstance::HandOver::unanswered) << "it may still take them";
    EXPECT_TRUE(read.startsWith("/videos/a.mov")) << "the files were sent, only the answer was missing";
}

TEST(SingleInstance, TheLockIsFreeAgainWhenTheFirstEnds) {
    const test::TemporaryFolder folder{"kl-instance"};
    const QString name = SingleInstance::nameFor(folder.path());
    {
        SingleInstance first(name);
        ASSERT_TRUE(first.becomePrimary());
    }
    SingleInstance next(name);
    EXPECT_TRUE(next.becomePrimary());
}

} // namespace
} // namespace kl
