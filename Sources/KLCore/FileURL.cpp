/*
 * Translates between file-system paths and "file:" URL texts. Writing makes the path absolute and
 * encodes it byte by byte. Reading first applies the syntax check of parsesAsURL, then takes off
 * the scheme, the host, the query and the fragment, and decodes last, so that encoded delimiters
 * stay part of the path. The character tests at the top serve both directions.
 */
#include "KLCore/FileURL.h"

#include <cctype>

namespace kl::url {
namespace {

// Compares with ASCII ranges because std::isalpha depends on the locale and is undefined for
// negative char values.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a digit that isHex has accepted. Setting bit 0x20 folds upper case to lower: 'A' is
// 0x41, becomes 0x61, and gives 10.
int hexValue(char c) {
    if (isDigit(c)) {
        return c - '0';
    }
    return (c | 0x20) - 'a' + 10;
}

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isSubDelimiter(char c) {
    switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        return true;
    default:
        return false;
    }
}

// Characters a path keeps unencoded in a file URL.
bool keptInPath(char c) { return isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '@' || c == '/'; }

// The scheme of a URL text ("file" of "file:///x"), empty when the text has none.
std::string_view schemeOf(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return {};
    }
    const std::string_view candidate = text.substr(0, colon);
    // A colon behind a slash, "?" or "#" belongs to a later part: "a/b:c" has no scheme.
    if (candidate.find_first_of("/?#") != std::string_view::npos) {
        return {};
    }
    return candidate;
}

} // namespace

std::string fileURLText(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::path absolute = path.is_absolute() ? path : std::filesystem::absolute(path, ignored);
    // With an error code, std::filesystem::absolute returns an empty path on failure instead of
    // throwing; the path is then written as it was given.
    if (absolute.empty()) {
        absolute = path;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text = "file://";
    for (const char c : absolute.string()) {
        if (keptInPath(c)) {
            text += c;
        } else {
            // The byte has to be unsigned before the shift, since a negative char would give a
            // negative index. An "é" in UTF-8 is written as "%C3%A9", and "%" itself as "%25", so
            // decoding gives back the same bytes.
            const auto byte = static_cast<unsigned char>(c);
            text += '%';
            text += hex[byte >> 4];
            text += hex[byte & 0x0F];
        }
    }
    return text;
}

bool parsesAsURL(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "a%20" the sign is at 1 and the last digit
            // at 3, below the size of 4, while "a%2" fails.
            if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
                return false;
            }
            i += 2;
            continue;
        }
        // Spaces, control characters and bytes outside ASCII are refused here; they have to arrive
        // percent-encoded.
        const bool allowed = isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '/' || c == '?' ||
                             c == '#' || c == '[' || c == ']' || c == '@';
        if (!allowed) {
            return false;
        }
    }
    // The first and last "#" differ only when there are two or more; with none, both searches
    // return npos.
    if (text.find('#') != text.rfind('#')) {
        return false;
    }
    const std::string_view scheme = schemeOf(text);
    if (!scheme.empty()) {
        if (!isAlpha(scheme.front())) {
            // "1x:y" is not a scheme; a reference whose first segment has a colon is not a URL either.
            return false;
        }
        for (const char c : scheme) {
            if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
                return false;
            }
        }
    }
    return true;
}

// Works on bytes and does not check that the result is UTF-8. "%00" decodes to a NUL byte, which
// pathFromURLText refuses, and "+" stays a plus sign.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) {
            return std::nullopt;
        }
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    return out;
}

std::optional<std::filesystem::path> pathFromURLText(std::string_view text) {
    if (!parsesAsURL(text)) {
        return std::nullopt;
    }
    const std::string_view scheme = schemeOf(text);
    std::string_view rest = text;
    if (!scheme.empty()) {
        // The length is tested before the letters are indexed. Case is ignored, so "FILE:" is
        // accepted.
        if (scheme.size() != 4 || std::tolower(static_cast<unsigned char>(scheme[0])) != 'f' ||
            std::tolower(static_cast<unsigned char>(scheme[1])) != 'i' ||
            std::tolower(static_cast<unsigned char>(scheme[2])) != 'l' ||
            std::tolower(static_cast<unsigned char>(scheme[3])) != 'e') {
            return std::nullopt;
        }
        rest = text.substr(5);
        if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            const auto slash = rest.find('/');
            const std::string_view host = rest.substr(0, slash);
            if (!host.empty() && host != "localhost") {
                return std::nullopt;
            }
            rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        }
    }
    // The cut comes before decoding, so a "%3F" or "%23" in a file name survives as "?" or "#" and
    // does not end the path.
    rest = rest.substr(0, rest.find_first_of("?#"));
    auto decoded = percentDecoded(rest);
    // "file:" alone leaves nothing and is refused. A NUL would end the path early in system calls
    // that take C strings.
    if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return std::filesystem::path(*decoded);
}

} // namespace kl::url
