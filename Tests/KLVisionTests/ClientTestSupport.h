#pragma once

#include "Support/Golden.h"
#include "Support/ScopedEnvironment.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/Errors.h"
#include "KLCore/SafeFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Helpers of the transcription and geocoding client tests.
namespace kl::test {

// A temporary folder that can also write a file into itself.
class ScratchFolder : public test::TemporaryFolder {
public:
    ScratchFolder() : test::TemporaryFolder("kl-vision") {}

    // Writes `bytes` to the file `name` in the folder and returns its path.
    std::filesystem::path file(std::string_view name, std::string_view bytes) const {
        const std::filesystem::path target = path() / name;
        writeFileAtomically(target, bytes);
        return target;
    }
};

// The error of type `Error` that `call` throws; absent, and a failure of the test, when it throws none.
template <class Error>
std::optional<Error> thrownBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "nothing was thrown";
    return std::nullopt;
}

// Checks that `call` fails with KLError::providerDecodeFailure carrying `detail`.
inline void expectDecodeFailure(const std::function<void()>& call, const std::string& detail) {
    const std::optional<KLError> error = thrownBy<KLError>(call);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), KLError::Case::providerDecodeFailure);
    EXPECT_EQ(error->text(), detail);
}

// Compares bytes with the golden file `name`; KINOLOG_UPDATE_GOLDEN=1 rewrites it.
inline void expectSameBytesAsGolden(const std::string& actual, const std::string& name) {
    test::expectMatchesGolden(KINOLOG_VISION_GOLDEN_DIR, name, actual);
}

} // namespace kl::test
