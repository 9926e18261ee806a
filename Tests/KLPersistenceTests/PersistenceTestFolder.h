#pragma once

#include "Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kl::testing {

// A fresh per-user base folder for each test, removed afterwards, so that no test touches the real
// home folder.
class PersistenceTest : public ::testing::Test {
protected:
    static void writeText(const std::filesystem::path& path, std::string_view text) {
        test::writeFileMakingFolders(path, text);
    }
    static std::string readText(const std::filesystem::path& path) { return test::readFile(path); }
    static unsigned modeOf(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777U;
    }
    static std::set<std::string> namesIn(const std::filesystem::path& path) { return test::namesIn(path); }

    test::TemporaryFolder temporary{"kl-persistence"};
    std::filesystem::path base = temporary.path(); // the per-user base folder
    std::filesystem::path folder = base / "kinolog";
};

} // namespace kl::testing
