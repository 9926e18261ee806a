#pragma once

#include "KLCore/AtomicFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace kl::testing {

// Compares a generated text byte for byte with its golden file in Golden/. With
// KINOLOG_UPDATE_GOLDEN=1 in the environment the golden file is rewritten instead.
inline void expectMatchesGolden(std::string_view name, const std::string& actual) {
    const std::filesystem::path file = std::filesystem::path(KINOLOG_GOLDEN_DIR) / name;
    const char* update = std::getenv("KINOLOG_UPDATE_GOLDEN");
    if (update != nullptr && std::string_view(update) == "1") {
        writeFileAtomically(file, actual);
        std::cout << "rewrote golden file " << file << "\n";
        return;
    }
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << file << " (run with KINOLOG_UPDATE_GOLDEN=1 to create it)";
    const std::string expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(actual, expected) << "differs from " << file;
}

} // namespace kl::testing
