#include "AppTestSupport.h"

#include "KinologApp/SingleInstance.h"

#include <gmock/gmock.h>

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
        EXPECT_TRUE(delivered.get());
        EXPECT_THAT(received, ElementsAre(handed));
    }
}

TEST(SingleInstance, HandingOverWithoutARunningInstanceFailsInTime) {
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance nobody(SingleInstance::nameFor(folder.path()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(nobody.handOver({"/videos/a.mov"}, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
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
