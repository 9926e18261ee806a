/*
 * Holds the text rules and the condition language of the library search. A query is cut at white
 * space, each word is tried as a "key:value" condition, and whatever does not parse is gathered as
 * free text. The resulting variants are later tested one by one against a description. Key
 * matching, trimming and splitting all go through the same text helpers, which answer pure ASCII
 * input directly and send the rest to the Unicode functions, so both roads must keep giving equal
 * results. Apart from a C locale object made on first use, no state is shared between calls.
 */
#include "KLDescription/SearchPredicate.h"

#include "KLCore/TextUtilities.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>

#include <locale.h>

namespace kl {

namespace SearchText {
namespace {

// U+0009 … U+000D and U+0020, the ASCII characters with the White_Space property.
constexpr bool isASCIIWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte length of the UTF-8 sequence that starts with `lead`; 1 for a byte that starts none.
std::size_t sequenceLength(unsigned char lead) {
    // Tested from the largest lead down, since each limit also admits the greater ones: 0xE3 fails
    // the first test and gives 3. Continuation bytes (0x80 to 0xBF) fall through to 1.
    if (lead >= 0xF0) {
        return 4;
    }
    if (lead >= 0xE0) {
        return 3;
    }
    if (lead >= 0xC0) {
        return 2;
    }
    return 1;
}

} // namespace

bool isASCII(std::string_view text) {
    for (const char c : text) {
        // The cast matters where char is signed: there the byte 0xC3 would be negative and pass
        // for ASCII. An empty text counts as ASCII.
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

std::string trimmed(std::string_view text) {
    if (!isASCII(text)) {
        return text::trimmedWhitespace(text);
    }
    // Only the view shrinks here; the one copy is made at the end. A text of blanks alone is used
    // up by this loop, and the empty check keeps the next one from reading past it.
    while (!text.empty() && isASCIIWhiteSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isASCIIWhiteSpace(text.back())) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::string folded(std::string_view text) {
    if (!isASCII(text)) {
        // Composition comes last, so that the lower-cased letters are what gets composed: "E"
        // followed by U+0301 becomes "e" with U+0301 and then the single U+00E9, the same as from
        // a precomposed capital.
        return text::nfc(text::lowercased(text));
    }
    std::string out(text);
    for (char& c : out) {
        c = asciiLower(c);
    }
    return out;
}

std::string composed(std::string_view text) { return isASCII(text) ? std::string(text) : text::nfc(text); }

bool isWhiteSpaceCharacter(std::string_view character) {
    if (character.empty()) {
        return false;
    }
    const auto lead = static_cast<unsigned char>(character.front());
    if (lead < 0x80) {
        return isASCIIWhiteSpace(character.front());
    }
    // Every White_Space scalar beyond ASCII lies in U+0080…U+00FF, U+1680…U+18FF or U+2000…U+3FFF,
    // whose UTF-8 begins with one of these bytes; the rest need no look-up.
    if (lead != 0xC2 && lead != 0xE1 && lead != 0xE2 && lead != 0xE3) {
        return false;
    }
    // Only the first scalar decides, so combining marks after it are cut off. For U+3000 (E3 80
    // 80) the length is 3; substr clamps when fewer bytes are there.
    const std::string_view first = character.substr(0, sequenceLength(lead));
    return text::trimmedWhitespace(first).empty();
}

std::vector<std::string> characters(std::string_view text) {
    if (!isASCII(text)) {
        return text::graphemes(text);
    }
    std::vector<std::string> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Keeps the ASCII road equal to grapheme clustering, where CR LF is one cluster: "a\r\nb"
        // gives three characters. A CR without a following LF stands alone.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out.emplace_back("\r\n");
            ++i;
        } else {
            out.emplace_back(1, text[i]);
        }
    }
    return out;
}

std::vector<std::string> splitAtWhiteSpace(std::string_view text) {
    std::vector<std::string> pieces;
    std::string current;
    forEachCharacter(text, [&](std::string_view character) {
        if (isWhiteSpaceCharacter(character)) {
            if (!current.empty()) {
                pieces.push_back(std::move(current));
                // A moved-from string has an unspecified value, so it is emptied before the next
                // piece is gathered.
                current.clear();
            }
        } else {
            current += character;
        }
    });
    // The last piece has no white space after it to close it.
    if (!current.empty()) {
        pieces.push_back(std::move(current));
    }
    return pieces;
}

} // namespace SearchText

bool holds(NumericOp op, double a, double n) {
    switch (op) {
    case NumericOp::greaterThan:
        return a > n;
    case NumericOp::greaterThanOrEqual:
        return a >= n;
    case NumericOp::lessThan:
        return a < n;
    case NumericOp::lessThanOrEqual:
        return a <= n;
    case NumericOp::equal:
        return a == n;
    }
    // Reached only by a value outside the enumerators.
    return false;
}

namespace {

double peopleCount(const DescriptionResult& description) {
    std::int64_t sum = 0;
    double beyond = 0; // the part of the sum that no longer fitted an integer
    for (const Shot& shot : description.shots) {
        const std::int64_t count = shot.peopleCount.value_or(0);
        std::int64_t next = 0;
        // On overflow the built-in stores a wrapped result in next, so the sum so far moves to the
        // floating-point part and counting restarts from this shot. With sum at the 64-bit maximum
        // and a count of 5, beyond takes about 9.22e18 and sum becomes 5. Until then the sum stays
        // exact.
        if (__builtin_add_overflow(sum, count, &next)) {
            beyond += static_cast<double>(sum);
            next = count;
        }
        sum = next;
    }
    return beyond + static_cast<double>(sum);
}

// A transcript that is present but empty counts as none, so "has-transcript:false" holds for it.
bool hasTranscriptText(const DescriptionResult& description) {
    return description.transcript.has_value() && !description.transcript->text.empty();
}

} // namespace

bool holds(const SearchPredicate& predicate, const DescriptionResult& description) {
    // One overload per alternative of the variant: std::visit does not compile if a new predicate
    // type lacks one. An absent flag reads as false, so "flagged:false" also finds descriptions
    // that were never marked.
    struct Visitor {
        const DescriptionResult& d;
        bool operator()(const Predicate::Duration& p) const { return holds(p.op, d.source.durationSeconds, p.seconds); }
        bool operator()(const Predicate::People& p) const { return holds(p.op, peopleCount(d), p.count); }
        bool operator()(const Predicate::Flagged& p) const { return d.flagged.value_or(false) == p.value; }
        bool operator()(const Predicate::Review& p) const { return d.reviewFlag.value_or(false) == p.value; }
        bool operator()(const Predicate::HasTranscript& p) const { return hasTranscriptText(d) == p.value; }
    };
    return std::visit(Visitor{description}, predicate);
}

bool holdsAll(const std::vector<SearchPredicate>& predicates, const DescriptionResult& description) {
    for (const SearchPredicate& predicate : predicates) {
        if (!holds(predicate, description)) {
            return false;
        }
    }
    return true;
}

namespace PredicateParser {
namespace {

// The C locale, made once: the decimal point of a query never follows the user's locale.
locale_t cLocale() {
    // Initialization of a function-local static is thread-safe. A failed newlocale leaves the null
    // locale here for good, and parseNumber then refuses every number.
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

std::optional<double> parseNumber(std::string_view text) {
    // strtod would skip leading blanks; the number must be all there is.
    if (text.empty() || SearchText::isWhiteSpaceCharacter(text.substr(0, 1))) {
        return std::nullopt;
    }
    const locale_t locale = cLocale();
    if (locale == locale_t{}) {
        return std::nullopt;
    }
    const std::string terminated(text); // strtod reads up to a NUL; an inner NUL fails the length check
    char* end = nullptr;
    const double value = ::strtod_l(terminated.c_str(), &end, locale);
    // Refuses trailing text, as in "30s", and also text without a number, for which strtod leaves
    // end at the start.
    if (end != terminated.c_str() + terminated.size()) {
        return std::nullopt;
    }
    return value;
}

// Letter case is ignored, but other spellings such as "yes" or "1" give nothing.
std::optional<bool> parseBoolean(std::string_view value) {
    const std::string lower = SearchText::folded(value);
    if (lower == "true") {
        return true;
    }
    if (lower == "false") {
        return false;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::pair<NumericOp, double>> parseNumericValue(std::string_view value) {
    // The two-character operators must come before their one-character prefixes: if ">" were tried
    // first on ">=30", the rest would be "=30", which is no number.
    static constexpr std::array order = {NumericOp::greaterThanOrEqual, NumericOp::lessThanOrEqual,
                                         NumericOp::greaterThan, NumericOp::lessThan, NumericOp::equal};
    for (const NumericOp op : order) {
        const std::string_view raw = rawValue(op);
        if (!value.starts_with(raw)) {
            continue;
        }
        const std::string_view rest = value.substr(raw.size());
        if (rest.empty()) {
            return std::nullopt;
        }
        const std::optional<double> number = parseNumber(rest);
        if (!number) {
            return std::nullopt;
        }
        return std::pair{op, *number};
    }
    return std::nullopt;
}

std::optional<SearchPredicate> parseToken(std::string_view word) {
    // The first character that is a colon on its own; a colon carrying a combining mark is another
    // character. The word is rebuilt from its characters, which differ from it only in invalid UTF-8.
    std::string text;
    std::optional<std::size_t> colon;
    SearchText::forEachCharacter(word, [&](std::string_view character) {
        if (!colon && character == ":") {
            // The offset counts in the rebuilt text, not in word, because a replaced invalid byte
            // can change the length. For "Duration:>=30" it is 8, giving the key "duration" and
            // the value ">=30".
            colon = text.size();
        }
        text += character;
    });
    if (!colon) {
        return std::nullopt;
    }
    const std::string key = SearchText::folded(std::string_view(text).substr(0, *colon));
    const std::string_view value = std::string_view(text).substr(*colon + 1);
    // Words such as ":30" or "people:" are no predicates and stay searchable as text.
    if (key.empty() || value.empty()) {
        return std::nullopt;
    }
    if (key == "duration" || key == "people") {
        // An operator is required, so "people:3" is refused here and ends up in the free text.
        const auto numeric = parseNumericValue(value);
        if (!numeric) {
            return std::nullopt;
        }
        if (key == "duration") {
            return Predicate::Duration{numeric->first, numeric->second};
        }
        return Predicate::People{numeric->first, numeric->second};
    }
    if (key == "flagged" || key == "review" || key == "has-transcript") {
        const std::optional<bool> flag = parseBoolean(value);
        if (!flag) {
            return std::nullopt;
        }
        if (key == "flagged") {
            return Predicate::Flagged{*flag};
        }
        if (key == "review") {
            return Predicate::Review{*flag};
        }
        return Predicate::HasTranscript{*flag};
    }
    return std::nullopt;
}

// For "beach duration:>=30 sunset" the result is one Duration predicate and the free text "beach
// sunset". A blank inside a condition breaks it: "duration: >=30" becomes two words, neither of
// which parses, and both stay in the free text.
ParsedQuery parse(std::string_view query) {
    ParsedQuery parsed;
    for (const std::string& piece : SearchText::splitAtWhiteSpace(query)) {
        if (auto predicate = parseToken(piece)) {
            parsed.predicates.push_back(*predicate);
            continue;
        }
        if (!parsed.freeText.empty()) {
            parsed.freeText += ' ';
        }
        parsed.freeText += piece;
    }
    return parsed;
}

} // namespace PredicateParser

} // namespace kl
