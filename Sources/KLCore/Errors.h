#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kl {

// A failure that a library or the operating system reported, carried with its own text
// (strerror, av_strerror, the JSON parser's message). It is shown to the user unchanged.
class PlatformError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;

    // "<context>: <strerror(errnum)>", for a failed system call.
    static PlatformError fromErrno(int errnum, std::string_view context);

    std::string message() const { return what(); }
};

// The program's own error type: one case per kind of failure, each with its payload and one fixed
// English message. Construct it through the named factories.
class KLError : public std::exception {
public:
    enum class Case {
        fileNotFound,
        unsupportedFormat,
        fileTooLarge,
        frameExtractionFailed,
        apiKeyMissing,
        providerHTTPError,
        providerTransport,
        providerDecodeFailure,
        schemaValidationFailed,
        outputWriteFailed,
        ffmpegMissing,
        modelAppearsBlind,
        noFramesExtracted,
    };

    static KLError fileNotFound(std::filesystem::path url);
    static KLError unsupportedFormat(std::string extension);
    static KLError fileTooLarge(std::filesystem::path url, std::int64_t sizeBytes);
    static KLError frameExtractionFailed(std::string detail);
    static KLError apiKeyMissing(std::string provider);
    static KLError providerHTTPError(std::int64_t status, std::string body);
    static KLError providerTransport(std::string detail);
    static KLError providerDecodeFailure(std::string detail);
    static KLError schemaValidationFailed(std::string detail);
    static KLError outputWriteFailed(std::filesystem::path url, std::string detail);
    static KLError ffmpegMissing(std::string format);
    static KLError modelAppearsBlind(std::string model);
    static KLError noFramesExtracted();

    Case kind() const noexcept { return kind_; }
    // Payloads; each case uses the ones its factory takes, the others stay empty.
    const std::filesystem::path& url() const noexcept { return url_; }
    const std::string& text() const noexcept { return text_; }
    std::int64_t number() const noexcept { return number_; }

    // The user-visible message.
    const std::string& message() const noexcept { return message_; }
    std::optional<std::string> errorDescription() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

    friend bool operator==(const KLError& a, const KLError& b) noexcept {
        return a.kind_ == b.kind_ && a.url_ == b.url_ && a.text_ == b.text_ && a.number_ == b.number_;
    }

private:
    KLError(Case kind, std::filesystem::path url, std::string text, std::int64_t number);

    Case kind_;
    std::filesystem::path url_;
    std::string text_;
    std::int64_t number_ = 0;
    std::string message_;
};

// Whether `error` is the system refusing memory or a thread: std::bad_alloc, or a std::system_error
// of resource_unavailable_try_again or not_enough_memory (what starting a thread throws when none
// can be had). Such an error is no fault of the work's input.
bool refusedResources(const std::exception& error);

// The text a window shows for any caught error: a KLError's message, a platform error's own text,
// and for memory or a thread the system refused, a sentence that says memory ran short.
std::string errorMessage(const std::exception& error);

} // namespace kl
