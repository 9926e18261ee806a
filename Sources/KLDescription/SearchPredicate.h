#pragma once

#include "KLCore/Models/DescriptionResult.h"
#include "KLCore/RawEnum.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kl {

// The text rules that the library search, its predicates and its facets share. A character is a
// user-perceived character (an extended grapheme cluster); texts are compared in their composed
// (NFC) forms, so byte order is the order of their Unicode scalars. Pure ASCII texts take a short
// road with the same outcome as the Unicode one.
namespace SearchText {

bool isASCII(std::string_view text);

// Without the White_Space characters at both ends.
std::string trimmed(std::string_view text);

// Lower-cased by the root locale and composed: the form in which two texts compare equal when
// they differ only in letter case or in canonically equivalent spellings.
std::string folded(std::string_view text);

// Composed (NFC); the text itself when it is ASCII.
std::string composed(std::string_view text);

// Whether a character (one grapheme cluster) counts as white space: its first scalar has the
// White_Space property, so a carriage return with its line feed is one such character.
bool isWhiteSpaceCharacter(std::string_view character);

// The characters of a text, in order. Invalid UTF-8 reads as U+FFFD.
std::vector<std::string> characters(std::string_view text);

// Calls visit(std::string_view character) for every character of the text, in order.
template <class Visit>
void forEachCharacter(std::string_view text, Visit&& visit) {
    if (isASCII(text)) {
        // ASCII has no cluster of two characters except CR LF, and both are white space to every
        // caller, so each byte may stand alone.
        for (std::size_t i = 0; i < text.size(); ++i) {
            visit(text.substr(i, 1));
        }
        return;
    }
    for (const std::string& character : characters(text)) {
        visit(std::string_view(character));
    }
}

// The texts between runs of white-space characters; no empty piece.
std::vector<std::string> splitAtWhiteSpace(std::string_view text);

} // namespace SearchText

// A comparison of a predicate: the description's value on the left, the query's number on the right.
enum class NumericOp { greaterThan, greaterThanOrEqual, lessThan, lessThanOrEqual, equal };

template <>
struct RawEnumTraits<NumericOp> {
    static constexpr std::array cases = {
        std::pair{NumericOp::greaterThan, std::string_view(">")},
        std::pair{NumericOp::greaterThanOrEqual, std::string_view(">=")},
        std::pair{NumericOp::lessThan, std::string_view("<")},
        std::pair{NumericOp::lessThanOrEqual, std::string_view("<=")},
        std::pair{NumericOp::equal, std::string_view("=")},
    };
};

// a op n as 64-bit floats; nothing holds with a not-a-number on either side.
bool holds(NumericOp op, double a, double n);

// Conditions that a query may carry among its words ("duration:>=30", "flagged:true").
namespace Predicate {

struct Duration {
    NumericOp op;
    double seconds;
    friend bool operator==(const Duration&, const Duration&) = default;
};
struct People {
    NumericOp op;
    double count;
    friend bool operator==(const People&, const People&) = default;
};
struct Flagged {
    bool value;
    friend bool operator==(const Flagged&, const Flagged&) = default;
};
struct Review {
    bool value;
    friend bool operator==(const Review&, const Review&) = default;
};
struct HasTranscript {
    bool value;
    friend bool operator==(const HasTranscript&, const HasTranscript&) = default;
};

} // namespace Predicate

using SearchPredicate = std::variant<Predicate::Duration, Predicate::People, Predicate::Flagged, Predicate::Review,
                                     Predicate::HasTranscript>;

// Whether the description satisfies the predicate. The people count is the sum over all shots, a
// shot without a count adding 0; a sum beyond the 64-bit integer range is carried on in floating
// point rather than wrapping.
bool holds(const SearchPredicate& predicate, const DescriptionResult& description);

// True when every predicate holds (also for none).
bool holdsAll(const std::vector<SearchPredicate>& predicates, const DescriptionResult& description);

struct ParsedQuery {
    std::vector<SearchPredicate> predicates;
    // The words that are no predicate, joined by single spaces.
    std::string freeText;
    friend bool operator==(const ParsedQuery&, const ParsedQuery&) = default;
};

// Splits predicates off a query. Nothing throws: a word that does not parse as a predicate stays
// in the free text.
namespace PredicateParser {

ParsedQuery parse(std::string_view query);

// "key:value" with the key (any letter case) one of duration, people, flagged, review and
// has-transcript; everything after the first colon is the value.
std::optional<SearchPredicate> parseToken(std::string_view word);

// An operator (">=", "<=", ">", "<" or "=") followed by exactly one number as C's strtod reads it
// in the C locale: a sign, hexadecimal forms, infinities and not-a-number included, nothing
// before or after it. A number too large for a double reads as an infinity.
std::optional<std::pair<NumericOp, double>> parseNumericValue(std::string_view value);

} // namespace PredicateParser

} // namespace kl
