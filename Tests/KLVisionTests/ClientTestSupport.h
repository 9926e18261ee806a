#pragma once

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

// A private folder under the system temporary folder, removed with everything in it when the object
// goes.
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kl-vision-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = pattern;
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    // Writes `bytes` to the file `name` in the folder and returns its path.
    std::filesystem::path file(std::string_view name, std::string_view bytes) const {
        const std::filesystem::path target = path_ / name;
        writeFileAtomically(target, bytes);
        return target;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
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

// Compares bytes with the golden file `name`, reporting the first differing offset; with
// KINOLOG_UPDATE_GOLDEN=1 the file is written from `actual` instead.
inline void expectSameBytesAsGolden(const std::string& actual, const std::string& name) {
    const std::filesystem::path golden = std::filesystem::path(KINOLOG_VISION_GOLDEN_DIR) / name;
    const char* update = std::getenv("KINOLOG_UPDATE_GOLDEN");
    if (update != nullptr && std::string_view(update) == "1") {
        writeFileAtomically(golden, actual);
        return;
    }
    const std::string expected = SafeFile::readBounded(golden, SafeFile::maxMetadataBytes);
    std::size_t same = 0;
    while (same < actual.size() && same < expected.size() && actual[same] == expected[same]) {
        ++same;
    }
    EXPECT_TRUE(same == actual.size() && same == expected.size())
        << name << ": first difference at byte " << same << " (" << actual.size() << " bytes made, " << expected.size()
        << " expected)";
}

// Sets an environment variable (or removes it, for nothing) for the life of the object.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        apply(value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() { apply(old_); }

private:
    void apply(const std::optional<std::string>& value) const {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

    const char* name_;
    std::optional<std::string> old_;
};

} // namespace kl::test
