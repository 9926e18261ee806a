#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Unicode-aware text helpers over UTF-8 strings, backed by ICU. Invalid UTF-8 sequences are read as
// U+FFFD, so none of these functions fails.
namespace kl::text {

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view utf8);

// The first `count` grapheme clusters; the whole text when it has no more than that. Never cuts
// inside a cluster.
std::string graphemePrefix(std::string_view utf8, std::size_t count);

// The text split into its grapheme clusters, in order.
std::vector<std::string> graphemes(std::string_view utf8);

// Lower case by the root locale's rules (no Turkish dotless i and the like).
std::string lowercased(std::string_view utf8);

// Unicode Normalization Form C.
std::string nfc(std::string_view utf8);

// True when both texts are equal after NFC normalisation.
bool nfcEqual(std::string_view a, std::string_view b);

// Removes leading and trailing characters with the White_Space property (including U+00A0 and
// line separators).
std::string trimmedWhitespace(std::string_view utf8);

// Removes leading and trailing tabs and space separators (general category Zs); line breaks stay.
std::string trimmedSpacesAndTabs(std::string_view utf8);

// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

} // namespace kl::text
