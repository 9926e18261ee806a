#include "AppTestSupport.h"

#include "KinologApp/SingleInstance.h"
#include "Support/ScopedEnvironment.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <gmock/gmock.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

unsigned modeOf(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 0777 : 0;
}

// A launch under `names` hands a clip to the running instance, which passes it on into `received`.
void expectALaunchToHandOver(const SingleInstance::Names& names, const std::vector<fs::path>& received) {
    std::future<SingleInstance::Launch> launched =
        std::async(std::launch::async, [&] { return SingleInstance(names).launch({"/v/a.mov"}, 5s, {}); });
    ASSERT_TRUE(testing::waitUntil([&] { return launched.wait_for(0s) == std::future_status::ready; }, 20s));
    EXPECT_EQ(launched.get(), SingleInstance::Launch::handedOver);
    ASSERT_TRUE(testing::waitUntil([&] { return !received.empty(); }));
    EXPECT_THAT(received, ElementsAre("/v/a.mov"));
}

// The lock lives in a private folder inside the per-user folder, where nothing removes it while the
// program runs; the socket in the runtime folder when it is usable, else beside the lock. The names
// depend on the per-user folder only.
TEST(SingleInstance, TheLockLivesInThePerUserFolderAndTheSocketInTheRuntimeFolderOrBesideIt) {
    const test::TemporaryFolder root{"kl-instance"};
    const test::TemporaryFolder runtimeRoot{"r"}; // short enough to hold a socket
    const fs::path runtime = runtimeRoot / "run";
    const fs::path open = root / "open";
    fs::create_directories(runtime);
    fs::create_directories(open);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(open,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::replace);
    const fs::path userFolder = root / "data/kinolog";
    fs::create_directories(userFolder);

    struct Case {
        std::optional<std::string> runtimeVariable;
        fs::path expectedFolder;
    };
    const std::vector<Case> cases = {
        {runtime.string(), runtime},
        {std::nullopt, userFolder / "run"},
        {"", userFolder / "run"},
        {"relative/runtime", userFolder / "run"},
        {open.string(), userFolder / "run"}, // others may enter it
        {(root / "missing").string(), userFolder / "run"},
    };
    for (const Case& place : cases) {
        SCOPED_TRACE(place.runtimeVariable.value_or("(unset)"));
        const test::ScopedEnvironment variable("XDG_RUNTIME_DIR", place.runtimeVariable);
        const SingleInstance::Names names = SingleInstance::namesFor(userFolder);
        EXPECT_EQ(names.socket, SingleInstance::namesFor(userFolder).socket);
        EXPECT_NE(names.socket, SingleInstance::namesFor(root / "other/kinolog").socket);
        EXPECT_EQ(fs::path(names.socket.toStdString()).parent_path(), place.expectedFolder);
        EXPECT_EQ(names.lockFile, userFolder / "run/kinolog.lock");
        {
            SingleInstance first(names);
            ASSERT_TRUE(first.becomePrimary());
            EXPECT_TRUE(first.problem().isEmpty()) << first.problem().toStdString();
            EXPECT_TRUE(fs::is_socket(names.socket.toStdString()));
            EXPECT_TRUE(fs::is_regular_file(names.lockFile));
            EXPECT_EQ(modeOf(place.expectedFolder), 0700u) << "only the user may connect";
            EXPECT_EQ(modeOf(userFolder / "run"), 0700u);
            EXPECT_FALSE(SingleInstance(names).becomePrimary());
        }
        EXPECT_FALSE(fs::exists(names.lockFile)) << "an instance that ends takes its lock file with it";
        fs::remove_all(userFolder / "run");
    }

    // A per-user folder whose path is too long to hold a socket leaves the temporary folder for it.
    const test::ScopedEnvironment unset("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path deep = root / std::string(200, 'x') / "kinolog";
    const SingleInstance::Names names = SingleInstance::namesFor(deep);
    EXPECT_EQ(fs::path(names.socket.toStdString()).parent_path(),
              fs::temp_directory_path() / ("kinolog-" + std::to_string(::geteuid())));
    EXPECT_NE(names.socket, SingleInstance::namesFor(root / std::string(200, 'y') / "kinolog").socket);
    EXPECT_EQ(names.lockFile, deep / "run/kinolog.lock");
    SingleInstance first(names);
    ASSERT_TRUE(first.becomePrimary());
    EXPECT_TRUE(fs::is_socket(names.socket.toStdString()));
    EXPECT_TRUE(fs::is_regular_file(names.lockFile));
    EXPECT_EQ(modeOf(fs::path(names.socket.toStdString()).parent_path()), 0700u);
}

fs::path makePrivateFolder(const fs::path& folder) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return folder;
}

// A later launch finds the running instance from the per-user folder alone, whatever its own
// environment: as from another terminal, a remote shell or a service manager.
TEST(SingleInstance, ALaterLaunchReachesTheInstanceWhateverItsEnvironment) {
    const test::TemporaryFolder root{"r"}; // short enough to hold a socket
    const fs::path runtime = makePrivateFolder(root / "a");
    const fs::path otherRuntime = makePrivateFolder(root / "b");
    const fs::path tooLong = makePrivateFolder(root / std::string(100, 'l'));
    const fs::path open = root / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    const fs::path temporary = makePrivateFolder(root / "t1");
    const fs::path otherTemporary = makePrivateFolder(root / "t2");
    const fs::path userFolder = root / "data/kinolog";
    const fs::path deepUserFolder = root / std::string(120, 'x') / "kinolog"; // too long for a socket beside it
    fs::create_directories(userFolder);
    fs::create_directories(deepUserFolder);
    fs::create_directory_symlink(root / "data", root / "link");

    struct Environment {
        std::optional<std::string> runtime;
        std::string temporary;
        fs::path userFolder;
    };
    struct Case {
        const char* name;
        Environment first;
        Environment later;
    };
    const std::vector<Case> cases = {
        {"another runtime folder", {runtime, temporary, userFolder}, {otherRuntime, temporary, userFolder}},
        {"no runtime folder", {runtime, temporary, userFolder}, {std::nullopt, temporary, userFolder}},
        {"a runtime folder others may enter", {runtime, temporary, userFolder}, {open, temporary, userFolder}},
        {"a runtime folder too long for a socket", {runtime, temporary, userFolder}, {tooLong, temporary, userFolder}},
        {"a runtime folder where the first had none",
         {std::nullopt, temporary, userFolder},
         {runtime, temporary, userFolder}},
        {"the per-user folder through a link",
         {runtime, temporary, userFolder},
         {runtime, temporary, root / "link/kinolog"}},
        {"another temporary folder",
         {std::nullopt, temporary, deepUserFolder},
         {std::nullopt, otherTemporary, deepUserFolder}},
    };
    const auto namesIn = [](const Environment& environment) {
        const test::ScopedEnvironment runtimeVariable("XDG_RUNTIME_DIR", environment.runtime);
        const test::ScopedEnvironment temporaryVariable("TMPDIR", environment.temporary);
        return SingleInstance::namesFor(environment.userFolder);
    };
    for (const Case& launch : cases) {
        SCOPED_TRACE(launch.name);
        const SingleInstance::Names firstNames = namesIn(launch.first);
        const SingleInstance::Names laterNames = namesIn(launch.later);
        ASSERT_NE(firstNames.socket, laterNames.socket) << "the environments put the socket in the same place";
        SingleInstance first(firstNames);
        ASSERT_TRUE(first.becomePrimary());
        std::vector<fs::path> received;
        QObject::connect(&first, &SingleInstance::filesHandedOver,
                         [&](const std::vector<fs::path>& files) { received = files; });
        EXPECT_FALSE(SingleInstance(laterNames).becomePrimary()) << "a second instance on the same per-user folder";
        expectALaunchToHandOver(laterNames, received);
    }
}

// While the running instance cannot act (stopped, or too busy to make anything again), nothing
// removed or replaced in its folder "run" lets a second instance start on the same per-user folder: a
// later launch hands its files over while the socket is still there, and otherwise says that it cannot
// reach the instance.
TEST(SingleInstance, NoSecondInstanceStartsWhateverIsRemovedWhileTheFirstCannotAct) {
    const test::TemporaryFolder runtimeRoot{"r"}; // short enough to hold a socket
    const fs::path runtime = makePrivateFolder(runtimeRoot / "run");
    struct Case {
        const char* name;
        bool socketInRuntimeFolder;
        bool replacedByAFile;
        SingleInstance::Launch expected;
    };
    for (const Case& removal : {
             Case{"run removed, the socket in the runtime folder", true, false, SingleInstance::Launch::handedOver},
             Case{"run removed with the socket in it", false, false, SingleInstance::Launch::unreachable},
             Case{"run replaced by a file, the socket in the runtime folder", true, true,
                  SingleInstance::Launch::handedOver},
             Case{"run replaced by a file with the socket in it", false, true, SingleInstance::Launch::unreachable},
         }) {
        SCOPED_TRACE(removal.name);
        const test::TemporaryFolder folder{"kl-instance"};
        const test::ScopedEnvironment variable(
            "XDG_RUNTIME_DIR", removal.socketInRuntimeFolder ? std::optional(runtime.string()) : std::nullopt);
        const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
        std::future<SingleInstance::Launch> launched;
        SingleInstance first(names);
        first.setUpkeepInterval(0ms); // nothing is made again
        ASSERT_TRUE(first.becomePrimary());
        std::vector<fs::path> received;
        QObject::connect(&first, &SingleInstance::filesHandedOver,
                         [&](const std::vector<fs::path>& files) { received = files; });

        fs::remove_all(folder / "run");
        if (removal.replacedByAFile) {
            test::writeFile(folder / "run", "in the way");
        }
        EXPECT_FALSE(SingleInstance(names).becomePrimary()) << "a second instance on the same per-user folder";
        launched =
            std::async(std::launch::async, [&] { return SingleInstance(names).launch({"/v/a.mov"}, 300ms, {}); });
        ASSERT_TRUE(testing::waitUntil([&] { return launched.wait_for(0s) == std::future_status::ready; }, 20s));
        EXPECT_EQ(launched.get(), removal.expected);
        if (removal.expected == SingleInstance::Launch::handedOver) {
            ASSERT_TRUE(testing::waitUntil([&] { return !received.empty(); }));
            EXPECT_THAT(received, ElementsAre("/v/a.mov"));
        }
    }
}

// What the lock file names is outside input: a launch connects only to a socket of this user in a
// folder that only this user can enter, and otherwise finds nothing that listens (the instance's own
// socket is gone here, so nothing else could take the files).
TEST(SingleInstance, ALaunchConnectsOnlyToTheUsersOwnSocket) {
    const test::ScopedEnvironment unset("XDG_RUNTIME_DIR", std::nullopt);
    const test::TemporaryFolder root{"r"};
    const fs::path open = root / "open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    const fs::path privateFolder = makePrivateFolder(root / "p");
    const fs::path userFolder = root / "data/kinolog";
    const SingleInstance::Names names = SingleInstance::namesFor(userFolder);
    SingleInstance first(names);
    first.setUpkeepInterval(0ms); // the lock file stays as the test writes it
    ASSERT_TRUE(first.becomePrimary());
    ASSERT_TRUE(fs::remove(names.socket.toStdString()));

    QLocalServer elsewhere;
    ASSERT_TRUE(elsewhere.listen(QString::fromStdString((open / "s").string())));
    test::writeFile(privateFolder / "file", "not a socket");
    const std::string pid = std::to_string(::getpid());
    for (const std::string& text : {pid + " running\n" + (open / "s").string() + "\n",
                                    pid + " running\n" + (privateFolder / "file").string() + "\n"}) {
        SCOPED_TRACE(text);
        test::writeFile(names.lockFile, text);
        bool connected = false;
        const auto connection = QObject::connect(&elsewhere, &QLocalServer::newConnection, [&] { connected = true; });
        EXPECT_EQ(SingleInstance(names).handOver({"/v/a.mov"}, 300ms), SingleInstance::HandOver::refused);
        QCoreApplication::processEvents();
        EXPECT_FALSE(connected);
        QObject::disconnect(connection);
    }
}

// A later launch finds the first one and hands it its files, byte for byte, in order.
TEST(SingleInstance, ALaterLaunchHandsItsFilesToTheFirst) {
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
    SingleInstance first(names);
    ASSERT_TRUE(first.becomePrimary());
    SingleInstance second(names);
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
    const SingleInstance nobody(SingleInstance::namesFor(folder.path()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nobody.handOver({"/videos/a.mov"}, 300ms), SingleInstance::HandOver::refused);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A program that is ending takes no files; the later launch then waits for it and starts on its own.
TEST(SingleInstance, AHandOverThatIsNotAcknowledgedFailsAndTheLaterLaunchStartsOnItsOwn) {
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
    auto first = std::make_unique<SingleInstance>(names);
    ASSERT_TRUE(first->becomePrimary());
    bool received = false;
    QObject::connect(first.get(), &SingleInstance::filesHandedOver, [&] { received = true; });
    first->stopListening();

    SingleInstance second(names);
    EXPECT_EQ(second.handOver({"/videos/a.mov"}, 300ms), SingleInstance::HandOver::refused);
    EXPECT_FALSE(second.becomePrimary(200ms)) << "the first still holds the lock while it ends";
    first.reset();
    EXPECT_TRUE(second.becomePrimary(2s));
    EXPECT_FALSE(received);
}

// A launch while the first program ends, however long its end takes, waits for it past its time-out
// for a hand-over and then starts on its own with its files: they are never dropped. It says so early
// and starts as soon as the first is gone.
TEST(SingleInstance, ALaunchDuringALongEndWaitsForItAndStartsOnceItIsGone) {
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
    std::future<SingleInstance::Launch> launched;
    auto first = std::make_unique<SingleInstance>(names);
    ASSERT_TRUE(first->becomePrimary());
    first->stopListening();

    std::atomic<bool> waiting = false;
    launched = std::async(std::launch::async, [&] {
        SingleInstance later(names);
        return later.launch({"/videos/a.mov"}, 300ms, [&] { waiting = true; });
    });
    ASSERT_TRUE(testing::waitUntil([&] { return waiting.load(); }, 20s)) << "it gave up or never said it waits";
    EXPECT_EQ(launched.wait_for(1s), std::future_status::timeout) << "it waits while the first still ends";
    first.reset();
    ASSERT_EQ(launched.wait_for(20s), std::future_status::ready) << "it waited on after the first had ended";
    EXPECT_EQ(launched.get(), SingleInstance::Launch::primary);
}

// A socket that listens and never takes a connection, as a stopped program's does; -1 when it cannot
// be made.
int listenSilently(const QByteArray& path) {
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    if (silent < 0 || ::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(silent, 8) != 0) {
        return -1;
    }
    return silent;
}

// The connections waiting on a socket that takes none.
int connectionsWaitingOn(int silent) {
    int count = 0;
    for (int connection = ::accept(silent, nullptr, nullptr); connection >= 0;
         connection = ::accept(silent, nullptr, nullptr)) {
        ::close(connection);
        ++count;
    }
    return count;
}

// A launch waits for a program that says it is ending only while the process that says so holds the
// lock, and not for ever: one stuck in its end (a stalled disk, or stopped) lets the launch end after
// the end-wait, saying what it waited for, and that its files were not handed over, also when that
// program took them and never answered. Files sent to one that does not answer are not sent again.
TEST(SingleInstance, ALaunchWaitsForAnEndingProgramOnlyWhileItHoldsTheLockAndNotForEver) {
    const test::ScopedEnvironment unset("XDG_RUNTIME_DIR", std::nullopt); // the socket beside the lock
    enum class Peer { ending, listening, gone, silent };
    struct Case {
        const char* name;
        Peer peer;
        bool holderWritesTheLock; // else another process is named in it
        SingleInstance::Launch expected;
    };
    for (const Case& launch : {
             Case{"it ends and never has ended", Peer::ending, true, SingleInstance::Launch::stillEnding},
             Case{"it says so and takes the files", Peer::listening, true, SingleInstance::Launch::handedOver},
             Case{"it says so and cannot be reached", Peer::gone, true, SingleInstance::Launch::stillEnding},
             Case{"it says so and never answers", Peer::silent, true, SingleInstance::Launch::stillEnding},
             Case{"a process that does not hold the lock says so", Peer::gone, false,
                  SingleInstance::Launch::unreachable},
         }) {
        SCOPED_TRACE(launch.name);
        const test::TemporaryFolder folder{"kl-instance"};
        const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
        const QByteArray socketPath = QFile::encodeName(names.socket);
        std::future<SingleInstance::Launch> launched;
        SingleInstance first(names);  // ends before the launch is waited for, should the launch still wait
        first.setUpkeepInterval(0ms); // the socket and the lock file stay as the test leaves them
        ASSERT_TRUE(first.becomePrimary());
        QCoreApplication::processEvents(); // hand-overs are taken
        std::vector<fs::path> received;
        QObject::connect(&first, &SingleInstance::filesHandedOver,
                         [&](const std::vector<fs::path>& files) { received = files; });
        int silent = -1;
        if (launch.peer == Peer::ending) {
            first.stopListening();
        } else {
            const long long named = launch.holderWritesTheLock ? ::getpid() : ::getppid();
            test::writeFile(names.lockFile, std::to_string(named) + " ending\n" + socketPath.toStdString() + "\n");
        }
        if (launch.peer == Peer::gone || launch.peer == Peer::silent) {
            ASSERT_TRUE(fs::remove(socketPath.toStdString()));
        }
        if (launch.peer == Peer::silent) {
            silent = listenSilently(socketPath);
            ASSERT_GE(silent, 0);
        }

        std::atomic<bool> waiting = false;
        std::optional<long long> holder;
        const auto start = std::chrono::steady_clock::now();
        launched = std::async(std::launch::async, [&] {
            SingleInstance later(names);
            later.setEndWait(1s);
            const SingleInstance::Launch result = later.launch({"/videos/a.mov"}, 300ms, [&] { waiting = true; });
            holder = later.holderProcessId();
            return result;
        });
        if (!testing::waitUntil([&] { return launched.wait_for(0s) == std::future_status::ready; }, 10s)) {
            ADD_FAILURE() << "it waits for ever";
            if (silent >= 0) {
                ::close(silent);
            }
            continue; // the launch ends once the first has
        }
        EXPECT_EQ(launched.get(), launch.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        if (launch.expected == SingleInstance::Launch::handedOver) {
            ASSERT_TRUE(testing::waitUntil([&] { return !received.empty(); }));
            EXPECT_THAT(received, ElementsAre("/videos/a.mov"));
        } else {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
            EXPECT_EQ(waiting.load(), launch.holderWritesTheLock) << "it says that it waits for an end";
        }
        EXPECT_EQ(holder, launch.holderWritesTheLock ? std::optional<long long>(::getpid()) : std::nullopt)
            << "a process is named only when it holds the lock";
        if (silent >= 0) {
            EXPECT_EQ(connectionsWaitingOn(silent), 1) << "the files are sent once";
            ::close(silent);
        }
    }
}

// A program that starts to end while it keeps a later launch's files confirms them before its lock
// file says that it ends, never after: from then on it confirms nothing.
TEST(SingleInstance, AProgramConfirmsNothingOnceItSaysThatItEnds) {
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
    const auto lockSaysEnding = [&] {
        std::ifstream lock(names.lockFile);
        std::string first;
        std::getline(lock, first);
        return first.ends_with(" ending");
    };
    SingleInstance first(names);
    ASSERT_TRUE(first.becomePrimary());
    std::atomic<bool> keeping = false;
    std::atomic<bool> confirmedWhileEnding = false;
    first.setReceiver([&](std::vector<fs::path>&&) {
        keeping = true;
        // Kept slowly: the program starts to end meanwhile.
        testing::waitUntil(lockSaysEnding, 1s);
        confirmedWhileEnding = lockSaysEnding();
        return true;
    });
    QCoreApplication::processEvents(); // hand-overs are taken

    auto launched = std::async(std::launch::async, [&] { return SingleInstance(names).launch({"/a.mov"}, 5s, {}); });
    ASSERT_TRUE(testing::waitUntil([&] { return keeping.load(); }));
    auto ended = std::async(std::launch::async, [&] { first.stopListening(); });
    ASSERT_EQ(launched.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(launched.get(), SingleInstance::Launch::handedOver);
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(confirmedWhileEnding) << "confirmed after the lock file said that it ends";
    EXPECT_TRUE(lockSaysEnding());
}

// What the lock file names and the launch refuses (a socket of another user or in a folder others may
// write in, a named pipe, a regular file) counts as naming none: the launch reaches the instance where
// its own environment puts the socket, connects to nothing else, and names the process in the lock
// file only when it holds the lock.
TEST(SingleInstance, ASocketNameTheLaunchRefusesCountsAsNone) {
    const test::ScopedEnvironment unset("XDG_RUNTIME_DIR", std::nullopt);
    const test::TemporaryFolder root{"r"};
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
    const fs::path privateFolder = makePrivateFolder(root / "p");
    const fs::path userFolder = root / "data/kinolog";
    const SingleInstance::Names names = SingleInstance::namesFor(userFolder);
    std::future<SingleInstance::Launch> launched;
    SingleInstance first(names);
    first.setUpkeepInterval(0ms); // the lock file stays as the test writes it
    ASSERT_TRUE(first.becomePrimary());
    std::vector<fs::path> received;
    QObject::connect(&first, &SingleInstance::filesHandedOver,
                     [&](const std::vector<fs::path>& files) { received = files; });

    QLocalServer inSharedFolder;
    ASSERT_TRUE(inSharedFolder.listen(QString::fromStdString((shared / "s").string())));
    QLocalServer ofAnotherUser;
    ASSERT_TRUE(ofAnotherUser.listen(QString::fromStdString((privateFolder / "s").string())));
    const bool anotherUser = ::lchown((privateFolder / "s").c_str(), 65534, 65534) == 0 && ::geteuid() != 65534;
    ASSERT_EQ(::mkfifo((privateFolder / "fifo").c_str(), 0600), 0);
    test::writeFile(privateFolder / "file", "not a socket");
    bool connected = false;
    for (QLocalServer* server : {&inSharedFolder, &ofAnotherUser}) {
        QObject::connect(server, &QLocalServer::newConnection, [&] { connected = true; });
    }

    struct Case {
        const char* name;
        fs::path named;
    };
    std::vector<Case> cases = {
        {"a socket in a folder others may write in", shared / "s"},
        {"a named pipe", privateFolder / "fifo"},
        {"a regular file", privateFolder / "file"},
    };
    if (anotherUser) {
        cases.push_back({"a socket of another user", privateFolder / "s"});
    }
    const std::string anotherProcess = std::to_string(::getppid());
    for (const Case& named : cases) {
        SCOPED_TRACE(named.name);
        test::writeFile(names.lockFile, anotherProcess + " running\n" + named.named.string() + "\n");
        received.clear();
        launched =
            std::async(std::launch::async, [&] { return SingleInstance(names).launch({"/v/a.mov"}, 300ms, {}); });
        ASSERT_TRUE(testing::waitUntil([&] { return launched.wait_for(0s) == std::future_status::ready; }, 10s));
        EXPECT_EQ(launched.get(), SingleInstance::Launch::handedOver);
        ASSERT_TRUE(testing::waitUntil([&] { return !received.empty(); }));
        EXPECT_THAT(received, ElementsAre("/v/a.mov"));
        EXPECT_FALSE(connected);
    }

    // Unreachable, the instance is not named after a process that does not hold the lock.
    ASSERT_TRUE(fs::remove(names.socket.toStdString()));
    std::optional<long long> holder = 0;
    launched = std::async(std::launch::async, [&] {
        SingleInstance later(names);
        const SingleInstance::Launch result = later.launch({"/v/a.mov"}, 300ms, {});
        holder = later.holderProcessId();
        return result;
    });
    ASSERT_TRUE(testing::waitUntil([&] { return launched.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_EQ(launched.get(), SingleInstance::Launch::unreachable);
    EXPECT_EQ(holder, std::nullopt);
}

// With no runtime folder, a per-user folder and a temporary folder whose paths are too long to hold a
// socket, the instance says so and what makes the path shorter, and so does a launch that cannot reach
// it.
TEST(SingleInstance, ASocketPathTooLongToBeOneIsSaidSo) {
    const test::TemporaryFolder root{"r"};
    const test::ScopedEnvironment unset("XDG_RUNTIME_DIR", std::nullopt);
    const test::ScopedEnvironment temporary("TMPDIR", makePrivateFolder(root / std::string(100, 't')).string());
    const SingleInstance::Names names = SingleInstance::namesFor(root / std::string(100, 'd') / "kinolog");
    std::future<SingleInstance::Launch> launched;
    SingleInstance first(names);
    ASSERT_TRUE(first.becomePrimary());
    const std::string why = "the path of its socket, " + names.socket.toStdString() + ", is " +
                            std::to_string(QFile::encodeName(names.socket).size()) +
                            " bytes long, and a socket's path can have at most 99; a shorter XDG_RUNTIME_DIR (a "
                            "folder only you can enter), XDG_DATA_HOME or TMPDIR makes it short enough";
    EXPECT_EQ(first.problem().toStdString(), "Later launches cannot hand their files to this kinolog: " + why);

    SingleInstance later(names);
    launched = std::async(std::launch::async, [&] { return later.launch({"/v/a.mov"}, 300ms, {}); });
    ASSERT_TRUE(testing::waitUntil([&] { return launched.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_EQ(launched.get(), SingleInstance::Launch::unreachable);
    EXPECT_EQ(later.unreachableReason().toStdString(), why);
}

// The running instance confirms a hand-over only once its receiver has kept the files; files it could
// not keep are answered as such, and the later launch does not start a second program for them.
TEST(SingleInstance, AHandOverIsConfirmedOnlyOnceItsFilesAreKept) {
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
    SingleInstance first(names);
    ASSERT_TRUE(first.becomePrimary());
    // The receiver runs on the instance's serving thread; what it kept is read once the signal that
    // follows it has arrived.
    std::vector<std::vector<fs::path>> kept;
    std::atomic<bool> keeps = true;
    first.setReceiver([&](const std::vector<fs::path>& files) {
        kept.push_back(files);
        return keeps.load();
    });
    std::vector<fs::path> shown;
    QObject::connect(&first, &SingleInstance::filesHandedOver,
                     [&](const std::vector<fs::path>& files) { shown = files; });

    for (const bool keeping : {true, false}) {
        keeps = keeping;
        kept.clear();
        shown.clear();
        auto launched = std::async(std::launch::async, [&] {
            SingleInstance later(names);
            return later.launch({"/videos/a.mov"}, 5s, {});
        });
        ASSERT_TRUE(testing::waitUntil([&] { return launched.wait_for(0s) == std::future_status::ready; }));
        EXPECT_EQ(launched.get(), keeping ? SingleInstance::Launch::handedOver : SingleInstance::Launch::notKept);
        ASSERT_TRUE(testing::waitUntil([&] { return !shown.empty(); })) << "the window comes to the front all the same";
        EXPECT_THAT(shown, ElementsAre("/videos/a.mov"));
        EXPECT_THAT(kept, ElementsAre(std::vector<fs::path>{"/videos/a.mov"}));
    }
}

TEST(SingleInstance, AFirstLaunchBecomesTheInstanceAndALaterOneHandsOver) {
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
    SingleInstance first(names);
    EXPECT_EQ(first.launch({}, 300ms, {}), SingleInstance::Launch::primary);
    std::vector<fs::path> received;
    QObject::connect(&first, &SingleInstance::filesHandedOver,
                     [&](const std::vector<fs::path>& files) { received = files; });
    auto launched = std::async(std::launch::async, [&] {
        SingleInstance later(names);
        return later.launch({"/videos/b.mov"}, 5s, {});
    });
    ASSERT_TRUE(testing::waitUntil([&] { return launched.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(launched.get(), SingleInstance::Launch::handedOver);
    ASSERT_TRUE(testing::waitUntil([&] { return !received.empty(); }));
    EXPECT_THAT(received, ElementsAre("/videos/b.mov"));
}

// The running instance answers a later launch whatever its own thread is doing: the files are kept
// and confirmed while that thread is held up for longer than the launch waits for its answer (as by a
// long intake), and reach it once it runs again.
TEST(SingleInstance, AHandOverIsConfirmedWhileTheInstancesThreadIsHeldUp) {
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
    SingleInstance first(names);
    ASSERT_TRUE(first.becomePrimary());
    std::mutex keeping;
    std::vector<std::vector<fs::path>> kept;
    first.setReceiver([&](std::vector<fs::path>&& files) {
        const std::lock_guard lock(keeping);
        kept.push_back(std::move(files));
        return true;
    });
    std::optional<std::vector<fs::path>> shown;
    QObject::connect(&first, &SingleInstance::filesHandedOver,
                     [&](const std::vector<fs::path>& files) { shown = files; });
    QCoreApplication::processEvents(); // hand-overs are taken from the first pass of the event loop on

    auto launched = std::async(std::launch::async, [&] {
        SingleInstance later(names);
        return later.launch({"/videos/a.mov"}, 1s, {});
    });
    // Held up without running the event loop until the launch has ended.
    ASSERT_EQ(launched.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(launched.get(), SingleInstance::Launch::handedOver);
    {
        const std::lock_guard lock(keeping);
        EXPECT_THAT(kept, ElementsAre(std::vector<fs::path>{"/videos/a.mov"}));
    }
    EXPECT_FALSE(shown) << "reported on the instance's own thread, once it runs";
    ASSERT_TRUE(testing::waitUntil([&] { return shown.has_value(); }));
    EXPECT_THAT(*shown, ::testing::IsEmpty()) << "the receiver took the files over";
}

// A peer that never answers (a program stopped, or stuck) does not count as having taken the files,
// whether they were sent whole or not.
TEST(SingleInstance, APeerThatNeverAnswersHasNotTakenTheFiles) {
    const test::ScopedEnvironment unset("XDG_RUNTIME_DIR", std::nullopt);
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
    const QByteArray socketPath = QFile::encodeName(names.socket);
    makePrivateFolder(fs::path(socketPath.constData()).parent_path());
    // Listens and never takes a connection, as a stopped program does: the system holds what is sent
    // as far as the connection's buffer goes.
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.constData(), static_cast<std::size_t>(socketPath.size()));
    ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(silent, 8), 0);

    std::vector<fs::path> many;
    for (int i = 0; i < 80'000; ++i) {
        many.emplace_back("/videos/" + std::string(90, 'm') + std::to_string(i) + ".mov"); // 8 MB in all
    }
    struct Case {
        const char* name;
        std::vector<fs::path> files;
        SingleInstance::HandOver expected;
    };
    for (const Case& handed : {Case{"sent whole", {"/videos/a.mov"}, SingleInstance::HandOver::unanswered},
                               Case{"more than the connection holds", many, SingleInstance::HandOver::notSent}}) {
        SCOPED_TRACE(handed.name);
        EXPECT_EQ(SingleInstance(names).handOver(handed.files, 300ms), handed.expected);
    }
    ::close(silent);
}

// The instance takes nothing from a launch that stopped waiting for its answer (the program was
// stopped, or held up, meanwhile): that launch says that its files were not handed over, and what it
// left in the connection is dropped once the instance goes on. Given again, they are taken once.
TEST(SingleInstance, WhatALaunchLeftWhenItStoppedWaitingIsNotTaken) {
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
    SingleInstance first(names);
    ASSERT_TRUE(first.becomePrimary());
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> holding = false;
    std::mutex keeping;
    std::vector<std::vector<fs::path>> kept;
    first.setReceiver([&](std::vector<fs::path>&& files) {
        if (files == std::vector<fs::path>{"/videos/held.mov"}) {
            holding = true;
            released.wait(); // the serving thread reads nothing else meanwhile
        }
        const std::lock_guard lock(keeping);
        kept.push_back(std::move(files));
        return true;
    });
    QCoreApplication::processEvents(); // hand-overs are taken
    const auto keptNow = [&] {
        const std::lock_guard lock(keeping);
        return kept;
    };

    auto held =
        std::async(std::launch::async, [&] { return SingleInstance(names).launch({"/videos/held.mov"}, 20s, {}); });
    ASSERT_TRUE(testing::waitUntil([&] { return holding.load(); }));
    EXPECT_EQ(SingleInstance(names).launch({"/videos/late.mov"}, 300ms, {}), SingleInstance::Launch::unanswered);
    release.set_value();
    ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(held.get(), SingleInstance::Launch::handedOver);

    // Given again once the instance goes on: taken, and only this once.
    EXPECT_EQ(SingleInstance(names).launch({"/videos/late.mov"}, 5s, {}), SingleInstance::Launch::handedOver);
    EXPECT_FALSE(testing::waitUntil([&] { return keptNow().size() > 2; }, 1s))
        << "took what the launch that gave up had left";
    EXPECT_THAT(keptNow(),
                ElementsAre(std::vector<fs::path>{"/videos/held.mov"}, std::vector<fs::path>{"/videos/late.mov"}));
}

TEST(SingleInstance, TheLockIsFreeAgainWhenTheFirstEnds) {
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
    {
        SingleInstance first(names);
        ASSERT_TRUE(first.becomePrimary());
    }
    SingleInstance next(names);
    EXPECT_TRUE(next.becomePrimary());
}

// The socket, the socket and the lock file, or their whole folder are removed while the instance
// runs: it makes them again, at once when it sees the folder change, else at its next look, so a
// later launch still hands its files over and none starts beside it.
TEST(SingleInstance, TheRunningInstanceMakesItsRemovedSocketAndLockAgain) {
    const test::ScopedEnvironment unset("XDG_RUNTIME_DIR", std::nullopt); // the socket beside the lock
    struct Case {
        const char* removed;
        bool lock;
        bool folder;
        std::chrono::milliseconds upkeep;
    };
    for (const Case& removal :
         {Case{"socket", false, false, std::chrono::hours(1)},
          Case{"socket and lock", true, false, std::chrono::hours(1)}, Case{"their folder", true, true, 100ms}}) {
        SCOPED_TRACE(removal.removed);
        const test::TemporaryFolder folder{"kl-instance"};
        const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
        const fs::path socket = names.socket.toStdString();
        std::future<SingleInstance::Launch> launched;
        SingleInstance first(names); // ends before the launch is waited for, should the launch still wait
        first.setUpkeepInterval(removal.upkeep);
        ASSERT_TRUE(first.becomePrimary());
        std::vector<fs::path> received;
        QObject::connect(&first, &SingleInstance::filesHandedOver,
                         [&](const std::vector<fs::path>& files) { received = files; });

        if (removal.folder) {
            // Gone at once, as the instance may make it again while it is being emptied.
            fs::rename(socket.parent_path(), folder / "removed");
            ASSERT_GT(fs::remove_all(folder / "removed"), 0u);
        } else {
            ASSERT_TRUE(fs::remove(socket));
            if (removal.lock) {
                ASSERT_TRUE(fs::remove(names.lockFile));
            }
        }
        ASSERT_TRUE(testing::waitUntil([&] { return fs::exists(names.lockFile) && fs::is_socket(socket); }, 5s));
        EXPECT_FALSE(SingleInstance(names).becomePrimary()) << "a second instance on the same per-user folder";
        launched = std::async(std::launch::async, [&] {
            SingleInstance later(names);
            return later.launch({"/videos/a.mov"}, 5s, {});
        });
        ASSERT_TRUE(testing::waitUntil([&] { return launched.wait_for(0s) == std::future_status::ready; }, 10s));
        EXPECT_EQ(launched.get(), SingleInstance::Launch::handedOver);
        ASSERT_TRUE(testing::waitUntil([&] { return !received.empty(); }));
        EXPECT_THAT(received, ElementsAre("/videos/a.mov"));
        EXPECT_TRUE(first.problem().isEmpty()) << first.problem().toStdString();
    }
}

// The lock file written over in place (the same file, other text): the running instance writes it
// again, at once when it sees the file change, else at its next look, so a launch from another
// environment still finds where it listens.
TEST(SingleInstance, TheRunningInstanceWritesItsLockFileAgainWhenItWasWrittenOver) {
    const test::TemporaryFolder root{"r"}; // short enough to hold a socket
    const fs::path runtime = makePrivateFolder(root / "a");
    const fs::path otherRuntime = makePrivateFolder(root / "b");
    const fs::path userFolder = root / "data/kinolog";
    fs::create_directories(userFolder);
    const auto namesIn = [&](const fs::path& runtimeFolder) {
        const test::ScopedEnvironment variable("XDG_RUNTIME_DIR", runtimeFolder.string());
        return SingleInstance::namesFor(userFolder);
    };
    const SingleInstance::Names names = namesIn(runtime);
    const SingleInstance::Names laterNames = namesIn(otherRuntime);
    ASSERT_NE(names.socket, laterNames.socket);
    const std::string anotherProcess = std::to_string(::getppid());
    struct Case {
        const char* name;
        std::string text;
        std::chrono::milliseconds upkeep;
    };
    for (const Case& overwrite : {
             Case{"garbage", "\x7f\x01 not a lock file \xff\n\n", std::chrono::hours(1)},
             Case{"nothing", "", std::chrono::hours(1)},
             Case{"longer than any lock file", std::string(4096, 'g'), std::chrono::hours(1)},
             Case{"another process and socket", anotherProcess + " running\n" + (root / "s").string() + "\n",
                  std::chrono::hours(1)},
             Case{"this process, ending", std::to_string(::getpid()) + " ending\n" + names.socket.toStdString() + "\n",
                  std::chrono::hours(1)},
             Case{"garbage, seen at the next look", "garbage", 100ms},
         }) {
        SCOPED_TRACE(overwrite.name);
        SingleInstance first(names);
        first.setUpkeepInterval(overwrite.upkeep);
        ASSERT_TRUE(first.becomePrimary());
        std::vector<fs::path> received;
        QObject::connect(&first, &SingleInstance::filesHandedOver,
                         [&](const std::vector<fs::path>& files) { received = files; });
        const std::string written = test::readFile(names.lockFile);
        struct stat before {};
        ASSERT_EQ(::stat(names.lockFile.c_str(), &before), 0);
        {
            // The same file, told by the descriptor written through: the instance may write the lock
            // file again (a new file at the name) as soon as the truncation is seen, before a look
            // by name afterwards.
            const int lock = ::open(names.lockFile.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(lock, 0) << std::strerror(errno);
            struct stat opened {};
            const bool sameFile = ::fstat(lock, &opened) == 0 && opened.st_ino == before.st_ino &&
                                  opened.st_dev == before.st_dev;
            const bool whole = ::write(lock, overwrite.text.data(), overwrite.text.size()) ==
                               static_cast<ssize_t>(overwrite.text.size());
            ::close(lock);
            ASSERT_TRUE(sameFile) << "written over in place";
            ASSERT_TRUE(whole);
        }

        expectALaunchToHandOver(laterNames, received);
        EXPECT_EQ(test::readFile(names.lockFile), written);
        EXPECT_TRUE(first.problem().isEmpty()) << first.problem().toStdString();
    }
}

// A running instance that takes no connection and is not ending (its socket gone and not made again)
// is not waited for past the launch's time-out: the launch says whom it could not reach, and never
// that it waits for an end.
TEST(SingleInstance, ALaunchThatCannotReachARunningInstanceEndsAfterItsTimeOut) {
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
    std::future<SingleInstance::Launch> launched;
    SingleInstance first(names);
    first.setUpkeepInterval(0ms); // nothing makes the socket again
    ASSERT_TRUE(first.becomePrimary());
    ASSERT_TRUE(fs::remove(names.socket.toStdString()));

    std::atomic<bool> waiting = false;
    std::optional<long long> holder;
    const auto start = std::chrono::steady_clock::now();
    launched = std::async(std::launch::async, [&] {
        SingleInstance later(names);
        const SingleInstance::Launch result = later.launch({"/videos/a.mov"}, 300ms, [&] { waiting = true; });
        holder = later.holderProcessId();
        return result;
    });
    ASSERT_EQ(launched.wait_for(10s), std::future_status::ready) << "it waits for an instance that is not ending";
    EXPECT_EQ(launched.get(), SingleInstance::Launch::unreachable);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_FALSE(waiting) << "nothing is ending";
    EXPECT_EQ(holder, ::getpid());
}

// A cleaner empties the runtime folder while the instance is held up (frozen, or too busy to make its
// socket again): the socket goes, the lock in the per-user folder stays, and a launch then says that it
// cannot reach the instance instead of starting beside it.
TEST(SingleInstance, ALaunchDoesNotStartBesideAnInstanceWhoseRuntimeFolderWasEmptied) {
    const test::TemporaryFolder runtimeRoot{"r"}; // short enough to hold a socket
    const fs::path runtime = runtimeRoot / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const test::ScopedEnvironment variable("XDG_RUNTIME_DIR", runtime.string());
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
    ASSERT_EQ(fs::path(names.socket.toStdString()).parent_path(), runtime);
    std::future<SingleInstance::Launch> launched;
    SingleInstance first(names);
    first.setUpkeepInterval(0ms); // held up: nothing made again
    ASSERT_TRUE(first.becomePrimary());

    for (const fs::directory_entry& entry : fs::directory_iterator(runtime)) {
        fs::remove_all(entry.path());
    }
    ASSERT_FALSE(fs::exists(names.socket.toStdString()));
    launched = std::async(std::launch::async, [&] {
        SingleInstance later(names);
        return later.launch({"/videos/a.mov"}, 300ms, {});
    });
    ASSERT_EQ(launched.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(launched.get(), SingleInstance::Launch::unreachable) << "a second instance on the same per-user folder";
}

// An instance that cannot listen is the instance all the same (a second one would run on the same
// per-user folder) and says why; later launches end with an error meanwhile, and hand their files over
// once it listens.
TEST(SingleInstance, AnInstanceThatCannotListenSaysSoAndListensOnceItCan) {
    const test::TemporaryFolder folder{"kl-instance"};
    const SingleInstance::Names names = SingleInstance::namesFor(folder.path());
    fs::create_directories(names.socket.toStdString() + "/in-the-way"); // nothing can bind there
    std::future<SingleInstance::Launch> launched;
    SingleInstance first(names);
    first.setUpkeepInterval(100ms);
    int changes = 0;
    QObject::connect(&first, &SingleInstance::problemChanged, [&] { ++changes; });
    ASSERT_TRUE(first.becomePrimary());
    EXPECT_EQ(first.problem().toStdString(), "Later launches cannot hand their files to this kinolog: a folder is in "
                                             "the way at " +
                                                 names.socket.toStdString() + ", where its socket goes");
    EXPECT_EQ(changes, 1);

    launched =
        std::async(std::launch::async, [&] { return SingleInstance(names).launch({"/videos/a.mov"}, 300ms, {}); });
    ASSERT_TRUE(testing::waitUntil([&] { return launched.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_EQ(launched.get(), SingleInstance::Launch::unreachable);

    fs::remove_all(names.socket.toStdString());
    ASSERT_TRUE(testing::waitUntil([&] { return first.problem().isEmpty(); }, 5s));
    EXPECT_EQ(changes, 2);
    launched = std::async(std::launch::async, [&] { return SingleInstance(names).launch({"/videos/a.mov"}, 5s, {}); });
    ASSERT_TRUE(testing::waitUntil([&] { return launched.wait_for(0s) == std::future_status::ready; }, 10s));
    EXPECT_EQ(launched.get(), SingleInstance::Launch::handedOver);
}

// A lock file that cannot be made ends the launch with the reason, instead of waiting for a holder.
TEST(SingleInstance, ALaunchWhoseLockCannotBeMadeSaysWhy) {
    const test::ScopedEnvironment unset("XDG_RUNTIME_DIR", std::nullopt);
    const test::TemporaryFolder folder{"kl-instance"};
    test::writeFileMakingFolders(folder / "run", "a file where the folder goes");
    SingleInstance launch(SingleInstance::namesFor(folder.path()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(launch.launch({}, 300ms, {}), SingleInstance::Launch::noLock);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_THAT(launch.lockError().toStdString(), ::testing::HasSubstr((folder / "run").string()));
}

} // namespace
} // namespace kl
