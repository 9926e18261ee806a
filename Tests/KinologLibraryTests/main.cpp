// The library tests run in one offscreen application, with the per-user data folder moved to a
// temporary folder so that nothing reaches the real one.
#include "Support/TemporaryFolder.h"

#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    const kl::test::TemporaryFolder dataHome("kinolog-library-data");
    setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1);
    QApplication application(argc, argv);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
