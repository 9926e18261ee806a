/*
 * Pins down small text and file helpers: JSON reading and writing, number and date formatting,
 * UUIDs, file URLs, Unicode text and atomic file writes. The cases give exact output texts and set
 * accepted input beside near misses. Bad input surfaces in two ways: the JSON and file helpers
 * throw, while the number, date, UUID and URL parsers return an empty optional. The file tests
 * count the entries of their temporary folder afterwards, so a leftover file fails them.
 */
#include "KLCore/AtomicFile.h"
#include "KLCore/Date.h"
#include "KLCore/FileURL.h"
#include "KLCore/Json.h"
#include "KLCore/NumberText.h"
#include "KLCore/TextUtilities.h"
#include "KLCore/Uuid.h"
#include "Support/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <sys/stat.h>

namespace kl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using test::TemporaryFolder;
using test::readFile;

TEST(JsonInteger, OnlyWholeNumbersInTheSigned64BitRange) {
    // An empty optional means the decode must throw. The value counts and not its spelling, so 3.0
    // and 3e2 pass as 3 and 300, while 9223372036854775808, one past INT64_MAX, is refused instead
    // of wrapping or saturating.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"3", 3},
        {"3.0", 3},
        {"-0.0", 0},
        {"3e2", 300},
        {"2.5", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"1e19", std::nullopt},
        {"\"3\"", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        if (expected) {
            EXPECT_EQ(json::decodeText<std::int64_t>(text), *expected);
        } else {
            EXPECT_THROW((void)json::decodeText<std::int64_t>(text), json::DecodeError);
        }
    }
}

TEST(JsonWriter, SortsKeysByByteAndKeepsSlashesAndUnicode) {
    const json::Value v = json::parse(R"({"b": 1, "a": {"z": "x/y", "B": 2.0, "\u00e9": "\u00e9t\u00e9"}, "A": []})");
    // Byte order puts "A" (0x41) before "a" (0x61), and "é" (0xC3 0xA9 in UTF-8) after "z" (0x7A).
    // The escapes in the input come out as plain UTF-8, and 2.0 keeps its fraction.
    EXPECT_EQ(json::serialize(v), "{\n  \"A\": [],\n  \"a\": {\n    \"B\": 2.0,\n    \"z\": \"x/y\",\n"
                                  "    \"\u00e9\": \"\u00e9t\u00e9\"\n  },\n  \"b\": 1\n}");
    EXPECT_THROW((void)json::parse("{\"a\": }"), json::DecodeError);
    EXPECT_THROW((void)json::parse(""), json::DecodeError);
    EXPECT_THROW(json::serialize(json::Value(std::string("\xff\xfe"))), json::EncodeError);
}

TEST(JsonWriter, NumbersDoNotDependOnTheProcessLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // A later setlocale call may overwrite the text behind the returned pointer, so the name is
    // copied before the locale changes.
    const std::string saved = previous ? previous : "C";
    const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(json::serialize(json::Value(29.97)), "29.97");
    EXPECT_EQ(number::shortestText(12.5), "12.5");
    EXPECT_EQ(number::fixedText(0.456, 2), "0.46");
    std::setlocale(LC_ALL, saved.c_str());
    // Without that locale setlocale returns null and changes nothing, so the checks above ran
    // under the old one. The locale is process-wide and GTEST_SKIP returns at once, hence the
    // restore before it.
    if (!german) {
        GTEST_SKIP() << "no de_DE.UTF-8 locale here; checked under the C locale only";
    }
}

TEST(NumberText, ShortestRoundTripWithAFraction) {
    EXPECT_EQ(number::shortestText(3.0), "3.0");
    EXPECT_EQ(number::shortestText(12.5), "12.5");
    EXPECT_EQ(number::shortestText(0.1), "0.1");
    EXPECT_EQ(number::shortestText(-0.0), "-0.0");
    EXPECT_EQ(number::shortestText(1e21), "1e+21");
    EXPECT_EQ(number::fixedText(2.675, 2), "2.67"); // binary value lies below the half
    EXPECT_EQ(number::fixedText(-1.0, 2), "-1.00");
    EXPECT_EQ(number::parseDouble("1.5"), 1.5);
    EXPECT_EQ(number::parseDouble(" 1.5"), std::nullopt);
    EXPECT_EQ(number::parseDouble("1.5x"), std::nullopt);
    EXPECT_EQ(number::parseDouble(""), std::nullopt);
}

TEST(Date, ISO8601RoundTripsInUTC) {
    EXPECT_EQ(Date{0}.iso8601(), "2001-01-01T00:00:00Z");
    EXPECT_EQ(Date::fromUnixSeconds(1747214813).iso8601(), "2025-05-14T09:26:53Z");
    // Fractions round down, also before 1970: -0.5 becomes second -1, hence 23:59:59. Cutting
    // towards zero would give 1970-01-01T00:00:00Z.
    EXPECT_EQ(Date::fromUnixSeconds(-0.5).iso8601(), "1969-12-31T23:59:59Z");
    EXPECT_EQ(Date::fromUnixSeconds(951782400).iso8601(), "2000-02-29T00:00:00Z");
    EXPECT_EQ(Date::parseISO8601("2025-05-14T09:26:53Z"), Date::fromUnixSeconds(1747214813));
    EXPECT_EQ(Date::parseISO8601("2025-05-14T11:26:53+02:00"), Date::fromUnixSeconds(1747214813));
    for (const char* bad : {"2025-05-14T09:26:53", "2025-05-14 09:26:53Z", "2025-02-30T00:00:00Z",
                            "2025-05-14T24:00:00Z", "2025-05-14T09:26:53.5Z", "yesterday", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(Date::parseISO8601(bad), std::nullopt);
    }
}

TEST(Uuid, RandomVersion4InUpperCase) {
    const Uuid a = Uuid::random();
    const std::string text = a.string();
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(Uuid::parse(text), a);
    std::string lower = text;
    for (char& c : lower) {
        // tolower is undefined for negative values other than EOF, which a plain char may hold,
        // hence the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(Uuid::parse(lower), a);
    EXPECT_NE(Uuid::random(), a);
    EXPECT_EQ(Uuid::parse("not-a-uuid"), std::nullopt);
}

TEST(FileURL, EncodesAndDecodesPaths) {
    // Escaping works on UTF-8 bytes, so é becomes two escapes. Left as they are, # would start a
    // fragment and % an escape when the text is read back.
    EXPECT_EQ(url::fileURLText("/tmp/a b/\u00e9#1%.mov"), "file:///tmp/a%20b/%C3%A9%231%25.mov");
    EXPECT_EQ(url::pathFromURLText("file:///tmp/a%20b/%C3%A9%231%25.mov"), fs::path("/tmp/a b/\u00e9#1%.mov"));
    EXPECT_EQ(url::pathFromURLText("file://localhost/tmp/x"), fs::path("/tmp/x"));
    EXPECT_EQ(url::pathFromURLText("/plain/path"), fs::path("/plain/path"));
    EXPECT_EQ(url::pathFromURLText("file://server/tmp/x"), std::nullopt);
    EXPECT_EQ(url::pathFromURLText("https://example.com/x"), std::nullopt);
    // %00 would decode to a NUL byte, which ends a path early in C calls.
    EXPECT_EQ(url::pathFromURLText("file:///tmp/%00x"), std::nullopt);

    for (const char* good : {"file:///tmp/x", "https://example.com/a?b=c#d", "relative/path", "mailto:a@b"}) {
        EXPECT_TRUE(url::parsesAsURL(good)) << good;
    }
    for (const char* bad : {"", "has space", "bad%zz", "50%", "a#b#c", "1abc:x", "\u00e9", "<x>"}) {
        EXPECT_FALSE(url::parsesAsURL(bad)) << bad;
    }
}

TEST(TextUtilities, GraphemesCaseNormalisationAndTrimming) {
    const std::string flag = "\U0001F1EB\U0001F1F7";      // one flag, two code points
    const std::string decomposed = "e\u0301";             // e + combining acute
    EXPECT_EQ(text::graphemeCount(""), 0u);
    EXPECT_EQ(text::graphemeCount("abc"), 3u);
    // Five code points but three graphemes: the flag's pair, e with its accent, and x. A prefix
    // cut by code points could split the first two.
    EXPECT_EQ(text::graphemeCount(flag + decomposed + "x"), 3u);
    EXPECT_EQ(text::graphemePrefix(flag + decomposed + "x", 2), flag + decomposed);
    EXPECT_EQ(text::graphemePrefix("ab", 5), "ab");
    EXPECT_EQ(text::graphemePrefix("ab", 0), "");
    EXPECT_EQ(text::lowercased("I\u0130STANBUL \u00c9T\u00c9"), "ii\u0307stanbul \u00e9t\u00e9");
    EXPECT_TRUE(text::nfcEqual(decomposed, "\u00e9"));
    EXPECT_FALSE(text::nfcEqual("e", "\u00e9"));
    EXPECT_EQ(text::trimmedWhitespace("\u00a0\t hello world \n\u2028"), "hello world");
    EXPECT_EQ(text::trimmedWhitespace(" \t "), "");
    // Spaces here include U+3000 and U+00A0, but a newline is neither space nor tab. Trimming from
    // the end drops U+00A0 and stops at the newline, so the space before it stays too.
    EXPECT_EQ(text::trimmedSpacesAndTabs("\u3000\t a b \n\u00a0"), "a b \n");
    EXPECT_EQ(text::graphemes(flag + decomposed + "x"), (std::vector<std::string>{flag, decomposed, "x"}));
    EXPECT_TRUE(text::graphemes("").empty());
    EXPECT_TRUE(text::isValidUTF8("\u00e9"));
    EXPECT_FALSE(text::isValidUTF8("\xc3"));
}

TEST(AtomicFile, ReplacesWholeFilesWithTheirMode) {
    TemporaryFolder folder;
    const fs::path target = folder.path() / "settings.json";
    writeFileAtomically(target, "first", 0600);
    writeFileAtomically(target, "second", 0600);
    EXPECT_EQ(readFile(target), "second");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // One entry means that the target is there and neither write left a temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, CreateNewNeverOverwrites) {
    TemporaryFolder folder;
    const fs::path target = folder.path() / "export.csv";
    writeFileAtomically(target, "mine", 0644, AtomicWriteMode::createNew);
    try {
        writeFileAtomically(target, "other", 0644, AtomicWriteMode::createNew);
        ADD_FAILURE() << "overwrote an existing file";
    } catch (const PlatformError& error) {
        EXPECT_THAT(error.what(), HasSubstr("File exists"));
    }
    EXPECT_EQ(readFile(target), "mine");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, AFailedWriteLeavesNothingBehind) {
    TemporaryFolder folder;
    const fs::path notAFolder = folder.path() / "file";
    writeFileAtomically(notAFolder, "x");
    try {
        writeFileAtomically(notAFolder / "inside.json", "y");
        ADD_FAILURE() << "wrote below a file";
    } catch (const PlatformError& error) {
        EXPECT_THAT(error.what(), HasSubstr("inside.json: Not a directory"));
    }
    // A target that is a folder: rename fails, and the temporary file is removed again.
    fs::create_directories(folder.path() / "taken" / "child");
    EXPECT_THROW(writeFileAtomically(folder.path() / "taken", "z"), PlatformError);
    // The two entries are "file" and "taken"; the iterator does not descend, so "child" is not
    // counted. A third would be a leftover of one of the failed writes.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
    EXPECT_EQ(readFile(notAFolder), "x");
}

} // namespace
} // namespace kl
