/*
 * Gives file-based tests a fixture whose static helpers forward to the functions in test, so that
 * derived tests can call them unqualified.
 */
#pragma once

#include "Support/TemporaryFolder.h"

#include <gtest/gtest.h>

namespace kl::testing {

// A fresh temporary folder per test, removed afterwards.
class TestFolder : public ::testing::Test {
protected:
    static void writeText(const std::filesystem::path& path, std::string_view text) { test::writeFile(path, text); }
    static std::string readText(const std::filesystem::path& path) { return test::readFile(path); }
    static std::set<std::string> namesIn(const std::filesystem::path& folder) { return test::namesIn(folder); }

    test::TemporaryFolder temporary{"kl-description"};
    // Must stay declared after temporary: members initialise in declaration order, and this one
    // reads its path.
    std::filesystem::path root = temporary.path();
};

} // namespace kl::testing
