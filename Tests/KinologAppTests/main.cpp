// The tests run inside a QApplication on the offscreen platform, with the per-user folders of the
// toolkit moved into a temporary folder so that nothing touches the real home folder.

#include "CrashStart.h"
#include "Support/TemporaryFolder.h"

#include <QApplication>

#include <gmock/gmock.h>

#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
    if (argc >= 3 && std::string_view(argv[1]) == "--crash-start") {
        return kl::testing::runCrashStart(argc, argv); // one start of the program, for CrashRecoveryTest
    }
    ::testing::InitGoogleMock(&argc, argv);
    const kl::test::TemporaryFolder home{"kl-app-home"};
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
