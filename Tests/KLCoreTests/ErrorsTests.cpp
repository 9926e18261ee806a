/*
 * Pins down the exact text that errors show, when two errors count as equal, and which failures
 * are reported as memory running short. Most checks are tables that pair a constructed error with
 * its complete expected message, so changing a message means changing its row here too. The last
 * table mixes exception types and checks the message and the yes-or-no judgement of each one
 * together.
 */
#include "KLCore/Errors.h"
#include "KLCore/TextUtilities.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

namespace kl {
namespace {

// Counts pieces, not bytes: 200 times a two-byte letter gives 400 bytes. Zero times gives an empty
// string.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

TEST(KLError, EveryCaseHasItsExactMessage) {
    const std::string accented200 = repeated("\u00e9", 200);                 // two bytes each
    // Three four-byte emoji and two three-byte joiners make the 18 bytes, five code points in all.
    // The cut to 200 must count whole families: counting code points would keep 40 of them, and
    // counting bytes would split the twelfth.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467"; // one grapheme, 18 bytes
    // Starts with a space because the extension goes in front of it. With an empty extension the
    // message keeps that leading space.
    const std::string install = " files require ffmpeg, which was not found. Install it with `sudo apt install "
                                "ffmpeg` and try again.";
    const std::string blindTail = " returned no visual analysis \u2014 every field came back \"unclear\". This usually "
                                  "means the model is text-only and never saw the frames. Switch to a vision-capable "
                                  "model in Preferences (e.g. MiniMax-M3, not M2; Qwen2.5-VL, not Qwen2.5).";
    // The rows fix details that are easy to change by accident. The unsupported format gets a dot
    // of its own, so ".xyz" shows two. A file that is missing is shown with its full path, while
    // one that is too large or cannot be written is shown by name alone. A provider's reply is
    // kept whole at 200 characters and cut at 201, with no mark to show the cut.
    const std::vector<std::pair<KLError, std::string>> cases = {
        {KLError::fileNotFound("/Volumes/Card/clip.mov"), "File not found: /Volumes/Card/clip.mov"},
        {KLError::unsupportedFormat("xyz"), "Unsupported file format: .xyz"},
        {KLError::unsupportedFormat(".xyz"), "Unsupported file format: ..xyz"},
        {KLError::fileTooLarge("/deep/folder/clip.mov", 16777217), "File too large (16777217 bytes): clip.mov"},
        {KLError::fileTooLarge("/a/b.json", -5), "File too large (-5 bytes): b.json"},
        {KLError::frameExtractionFailed(""), "Frame extraction failed: "},
        {KLError::frameExtractionFailed("no video track"), "Frame extraction failed: no video track"},
        {KLError::apiKeyMissing("anthropic"), "API key for anthropic is not configured. Set it in Preferences."},
        {KLError::providerHTTPError(404, ""), "Vision provider returned HTTP 404: "},
        {KLError::providerHTTPError(500, repeated("a", 200)), "Vision provider returned HTTP 500: " + repeated("a", 200)},
        {KLError::providerHTTPError(500, repeated("a", 201)), "Vision provider returned HTTP 500: " + repeated("a", 200)},
        {KLError::providerHTTPError(429, accented200 + "\u00e9x"), "Vision provider returned HTTP 429: " + accented200},
        {KLError::providerHTTPError(502, repeated(family, 205)), "Vision provider returned HTTP 502: " + repeated(family, 200)},
        {KLError::providerTransport("timed out"), "Network error talking to vision provider: timed out"},
        {KLError::providerDecodeFailure("no JSON"), "Could not parse model response: no JSON"},
        {KLError::schemaValidationFailed("missing summary"),
         "Generated description failed schema validation: missing summary"},
        {KLError::outputWriteFailed("/out/clip.description.md", "Permission denied"),
         "Could not write output file clip.description.md: Permission denied"},
        {KLError::ffmpegMissing(".mkv"), ".mkv" + install},
        {KLError::ffmpegMissing(""), install},
        {KLError::modelAppearsBlind("text-model"), "text-model" + blindTail},
        {KLError::noFramesExtracted(), "No frames could be extracted from the video"},
    };
    // The same text must come out of all four ways to ask for it, so no caller sees a different
    // wording.
    for (const auto& [error, message] : cases) {
        SCOPED_TRACE(message);
        EXPECT_EQ(error.message(), message);
        EXPECT_STREQ(error.what(), message.c_str());
        EXPECT_EQ(error.errorDescription(), message);
        EXPECT_EQ(errorMessage(error), message);
    }
    // Guards the expected text itself against an unnoticed edit. The size is in bytes, and the
    // dash counts as three.
    EXPECT_EQ(blindTail.size(), 233u);
}

TEST(KLError, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(KLError::noFramesExtracted(), KLError::noFramesExtracted());
    // Neither error carries any text, so the kind alone must tell them apart. In the last line
    // below it is the same with equal texts.
    EXPECT_NE(KLError::noFramesExtracted(), KLError::frameExtractionFailed(""));
    EXPECT_NE(KLError::fileTooLarge("/a/clip.mov", 1), KLError::fileTooLarge("/a/clip.mov", 2));
    EXPECT_EQ(KLError::providerHTTPError(500, "x"), KLError::providerHTTPError(500, "x"));
    EXPECT_NE(KLError::providerDecodeFailure("x"), KLError::schemaValidationFailed("x"));
}

TEST(PlatformError, CarriesTheSystemText) {
    // The path comes first, then the C library's own words for the error number.
    EXPECT_EQ(PlatformError::fromErrno(ENOENT, "/x/y").message(), "/x/y: No such file or directory");
}

// Memory or a thread the system refused reads as memory running short, whatever threw it; every other
// error keeps its exact text.
TEST(ErrorMessage, RefusedMemoryOrThreadsSayMemoryRanShortAndNothingElseDoes) {
    const std::string refused = "Not enough memory: the system refused the memory this work needed.";
    struct Case {
        const char* name;
        // Held by pointer so that different exception types fit in one table. Storing
        // std::exception by value would slice off the derived type, which the judgement depends
        // on.
        std::shared_ptr<const std::exception> error;
        std::string message;
    };
    const auto systemError = [](std::errc code) {
        return std::make_shared<const std::system_error>(std::make_error_code(code));
    };
    // A thread that cannot be started is reported by the standard library as
    // resource_unavailable_try_again, hence its place among the refusals. The PlatformError with
    // "Resource temporarily unavailable" is not one of them: similar words in a message do not
    // count, and its text stays as it is. std::bad_array_new_length derives from std::bad_alloc
    // and gets the same sentence.
    const Case cases[] = {
        {"memory refused", std::make_shared<const std::bad_alloc>(), refused},
        {"array too long", std::make_shared<const std::bad_array_new_length>(), refused},
        {"thread refused", systemError(std::errc::resource_unavailable_try_again), refused},
        {"memory refused to the system call", systemError(std::errc::not_enough_memory), refused},
        {"another system error", systemError(std::errc::invalid_argument),
         std::make_error_code(std::errc::invalid_argument).message()},
        {"a library's own text", std::make_shared<const PlatformError>("small.mp4: Resource temporarily unavailable"),
         "small.mp4: Resource temporarily unavailable"},
        {"a damaged file", std::make_shared<const PlatformError>("clip.mp4: Invalid data found when processing input"),
         "clip.mp4: Invalid data found when processing input"},
        {"the program's own",
         std::make_shared<const KLError>(KLError::frameExtractionFailed("could not convert a 3840x2160 picture")),
         "Frame extraction failed: could not convert a 3840x2160 picture"},
        {"any other", std::make_shared<const std::runtime_error>("out of range"), "out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorMessage(*c.error), c.message);
        // The expected answer is derived from the message column: true exactly where the row
        // expects the refusal sentence. A new refusal row must therefore use that same string.
        EXPECT_EQ(refusedResources(*c.error), c.message == refused);
    }
}

} // namespace
} // namespace kl
