/*
 * Builds the user-visible errors and turns caught exceptions into text. Each KLError factory fills
 * the payload slots its case needs and leaves the rest empty, and the private constructor then
 * composes the message once from those slots. Callers that catch a std::exception go through
 * errorMessage, which asks refusedResources first and otherwise passes on what().
 */
#include "KLCore/Errors.h"

#include "KLCore/TextUtilities.h"

#include <cstring>
#include <new>
#include <system_error>

namespace kl {

// The error number is a parameter, so the caller has to save errno before another call can change
// it. A context of "open" with ENOENT gives "open: " followed by the system's text for that error.
PlatformError PlatformError::fromErrno(int errnum, std::string_view context) {
    std::string text(context);
    text += ": ";
    text += std::strerror(errnum);
    return PlatformError(text);
}

namespace {

std::string lastPathComponent(const std::filesystem::path& url) {
    auto name = url.filename();
    // A path that ends in a slash has an empty filename: for "/tmp/a/" the parent path is
    // "/tmp/a", which yields "a". The root folder still yields an empty name.
    if (name.empty()) {
        name = url.parent_path().filename();
    }
    return name.string();
}

std::string messageFor(KLError::Case kind, const std::filesystem::path& url, const std::string& text,
                       std::int64_t number) {
    using Case = KLError::Case;
    // There is no default label, so compilers that check enum switches can point out a new case
    // without a message. The empty text after the switch is reached only by a value outside the
    // enumeration.
    switch (kind) {
    case Case::fileNotFound:
        return "File not found: " + url.string();
    case Case::unsupportedFormat:
        // The dot is added here, so the extension is passed without one: "xyz" becomes ".xyz".
        return "Unsupported file format: ." + text;
    case Case::fileTooLarge:
        return "File too large (" + std::to_string(number) + " bytes): " + lastPathComponent(url);
    case Case::frameExtractionFailed:
        return "Frame extraction failed: " + text;
    case Case::apiKeyMissing:
        return "API key for " + text + " is not configured. Set it in Preferences.";
    // The body of an HTTP error can be a whole page, so the message takes it through
    // graphemePrefix with a limit of 200, while text() keeps all of it.
    case Case::providerHTTPError:
        return "Vision provider returned HTTP " + std::to_string(number) + ": " +
               text::graphemePrefix(text, 200);
    case Case::providerTransport:
        return "Network error talking to vision provider: " + text;
    case Case::providerDecodeFailure:
        return "Could not parse model response: " + text;
    case Case::schemaValidationFailed:
        return "Generated description failed schema validation: " + text;
    case Case::outputWriteFailed:
        return "Could not write output file " + lastPathComponent(url) + ": " + text;
    case Case::ffmpegMissing:
        return text + " files require ffmpeg, which was not found. Install it with `sudo apt install ffmpeg` "
                      "and try again.";
    case Case::modelAppearsBlind:
        return text + " returned no visual analysis \u2014 every field came back \"unclear\". This usually means "
                      "the model is text-only and never saw the frames. Switch to a vision-capable model in "
                      "Preferences (e.g. MiniMax-M3, not M2; Qwen2.5-VL, not Qwen2.5).";
    case Case::noFramesExtracted:
        return "No frames could be extracted from the video";
    }
    return {};
}

} // namespace

// Members are initialised in the order of their declaration, and message_ is declared last. It is
// built from the members and not from the parameters, which have been moved from by then. Equality
// can leave the message out, because it follows from the other four.
KLError::KLError(Case kind, std::filesystem::path url, std::string text, std::int64_t number)
    : kind_(kind), url_(std::move(url)), text_(std::move(text)), number_(number),
      message_(messageFor(kind_, url_, text_, number_)) {}

KLError KLError::fileNotFound(std::filesystem::path url) { return {Case::fileNotFound, std::move(url), {}, 0}; }
KLError KLError::unsupportedFormat(std::string extension) {
    return {Case::unsupportedFormat, {}, std::move(extension), 0};
}
// The number slot holds the size in bytes here and the status code in providerHTTPError; the other
// factories set it to 0.
KLError KLError::fileTooLarge(std::filesystem::path url, std::int64_t sizeBytes) {
    return {Case::fileTooLarge, std::move(url), {}, sizeBytes};
}
KLError KLError::frameExtractionFailed(std::string detail) {
    return {Case::frameExtractionFailed, {}, std::move(detail), 0};
}
KLError KLError::apiKeyMissing(std::string provider) { return {Case::apiKeyMissing, {}, std::move(provider), 0}; }
KLError KLError::providerHTTPError(std::int64_t status, std::string body) {
    return {Case::providerHTTPError, {}, std::move(body), status};
}
KLError KLError::providerTransport(std::string detail) {
    return {Case::providerTransport, {}, std::move(detail), 0};
}
KLError KLError::providerDecodeFailure(std::string detail) {
    return {Case::providerDecodeFailure, {}, std::move(detail), 0};
}
KLError KLError::schemaValidationFailed(std::string detail) {
    return {Case::schemaValidationFailed, {}, std::move(detail), 0};
}
// Uses both the path and the text: the message shows just the last path component and then the
// detail, while url() keeps the full path.
KLError KLError::outputWriteFailed(std::filesystem::path url, std::string detail) {
    return {Case::outputWriteFailed, std::move(url), std::move(detail), 0};
}
KLError KLError::ffmpegMissing(std::string format) { return {Case::ffmpegMissing, {}, std::move(format), 0}; }
KLError KLError::modelAppearsBlind(std::string model) {
    return {Case::modelAppearsBlind, {}, std::move(model), 0};
}
KLError KLError::noFramesExtracted() { return {Case::noFramesExtracted, {}, {}, 0}; }

bool refusedResources(const std::exception& error) {
    // A cast of a pointer gives null on a mismatch where a cast of a reference would throw. Types
    // derived from std::bad_alloc match as well.
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) {
        return true;
    }
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    // Comparing with std::errc tests for an equivalent condition, so the system's own code for
    // EAGAIN matches too. std::filesystem::filesystem_error derives from std::system_error and is
    // therefore covered.
    return system != nullptr && (system->code() == std::errc::resource_unavailable_try_again ||
                                 system->code() == std::errc::not_enough_memory);
}

std::string errorMessage(const std::exception& error) {
    // The standard library's own texts ("std::bad_alloc", "Resource temporarily unavailable" for a
    // thread that could not start) tell a user nothing of what happened.
    if (refusedResources(error)) {
        return "Not enough memory: the system refused the memory this work needed.";
    }
    // For a KLError this is its composed message, since what() returns message_. A PlatformError
    // is a std::runtime_error and not a std::system_error, so it keeps its own text even when it
    // was made from ENOMEM.
    return error.what();
}

} // namespace kl
