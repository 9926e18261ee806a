#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// File URLs, for the stored formats that hold one, and the one rule for texts that count as URLs.
namespace kl::url {

// "file://" followed by the absolute path, percent-encoded ("/tmp/a b" -> "file:///tmp/a%20b").
// A relative path is made absolute against the current folder first.
std::string fileURLText(const std::filesystem::path& path);

// True when the text is a well-formed URL or URL reference: not empty, only characters that a URL
// may hold, every "%" followed by two hexadecimal digits, and a valid scheme where one is given.
bool parsesAsURL(std::string_view text);

// The file-system path a URL text names: the decoded path of a "file:" URL (host empty or
// "localhost"), or the decoded text of a reference without scheme. Absent when the text does not
// parse as a URL, names another scheme or another host, or decodes to a NUL byte.
std::optional<std::filesystem::path> pathFromURLText(std::string_view text);

// Percent-decodes a text; absent when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecoded(std::string_view text);

} // namespace kl::url
