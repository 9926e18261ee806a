/*
 * Does most of its work by decoding UTF-8 to ICU's UTF-16 string, working there and encoding the
 * result back, so positions and lengths inside are UTF-16 units, not bytes. Counting, cutting and
 * splitting share one break iterator per thread and hand it their own text first; the two trims
 * share one template and differ only in their test. isValidUTF8 reads the bytes directly, and
 * graphemePrefix uses it to tell when the input may be returned unchanged.
 */
#include "KLCore/TextUtilities.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <stdexcept>

namespace kl::text {
namespace {

// One grapheme break iterator per thread: ICU iterators are not thread-safe, and making one costs
// far more than using it.
icu::BreakIterator& graphemeIterator() {
    // If the initialiser throws, the iterator stays uninitialised and the thread's next call tries
    // again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) {
            throw std::runtime_error(std::string("ICU could not create a grapheme iterator: ") +
                                     u_errorName(status));
        }
        return it;
    }();
    return *iterator;
}

icu::UnicodeString fromUTF8(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

const icu::Normalizer2& nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance, so it is passed on by reference and not deleted.
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || normalizer == nullptr) {
        throw std::runtime_error(std::string("ICU has no NFC normalizer: ") + u_errorName(status));
    }
    return *normalizer;
}

} // namespace

std::size_t graphemeCount(std::string_view utf8) {
    if (utf8.empty()) {
        return 0;
    }
    const icu::UnicodeString text = fromUTF8(utf8);
    icu::BreakIterator& it = graphemeIterator();
    // setText puts the position back at the start, so nothing is left over from the thread's
    // previous text; next() then returns the end of one cluster after another.
    it.setText(text);
    std::size_t count = 0;
    for (int32_t pos = it.next(); pos != icu::BreakIterator::DONE; pos = it.next()) {
        ++count;
    }
    return count;
}

std::string graphemePrefix(std::string_view utf8, std::size_t count) {
    if (utf8.empty()) {
        return {};
    }
    const icu::UnicodeString text = fromUTF8(utf8);
    icu::BreakIterator& it = graphemeIterator();
    it.setText(text);
    // Stays 0 when count is 0, which gives an empty result.
    int32_t end = 0;
    for (std::size_t taken = 0; taken < count; ++taken) {
        const int32_t next = it.next();
        if (next == icu::BreakIterator::DONE) {
            // The text ran out before count clusters. Well-formed input goes back byte for byte,
            // other input with its broken sequences replaced by U+FFFD.
            return isValidUTF8(utf8) ? std::string(utf8) : toUTF8(text);
        }
        end = next;
    }
    // The text held exactly count clusters: DONE was not reached, yet nothing is to be cut.
    if (end == text.length() && isValidUTF8(utf8)) {
        return std::string(utf8);
    }
    return toUTF8(text.tempSubString(0, end));
}

std::vector<std::string> graphemes(std::string_view utf8) {
    std::vector<std::string> out;
    if (utf8.empty()) {
        return out;
    }
    const icu::UnicodeString text = fromUTF8(utf8);
    icu::BreakIterator& it = graphemeIterator();
    it.setText(text);
    int32_t start = it.first();
    // For "e" with a combining accent (U+0301) followed by "x" the boundaries are 0, 2 and 3,
    // giving two strings.
    for (int32_t end = it.next(); end != icu::BreakIterator::DONE; start = end, end = it.next()) {
        out.push_back(toUTF8(text.tempSubStringBetween(start, end)));
    }
    return out;
}

std::string lowercased(std::string_view utf8) {
    icu::UnicodeString text = fromUTF8(utf8);
    text.toLower(icu::Locale::getRoot());
    return toUTF8(text);
}

std::string nfc(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString normalized = nfcNormalizer().normalize(fromUTF8(utf8), status);
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string("ICU could not normalise a text: ") + u_errorName(status));
    }
    return toUTF8(normalized);
}

bool nfcEqual(std::string_view a, std::string_view b) { return a == b || nfc(a) == nfc(b); }

namespace {

template <class Predicate>
std::string trimmed(std::string_view utf8, Predicate isTrimmed) {
    const icu::UnicodeString text = fromUTF8(utf8);
    int32_t start = 0;
    int32_t end = text.length();
    // char32At and moveIndex32 go by whole code points, so a surrogate pair is tested and skipped
    // as one. "  a b " ends with start 2 and end 5, leaving "a b".
    while (start < end && isTrimmed(text.char32At(start))) {
        start = text.moveIndex32(start, 1);
    }
    // Stopping at start leaves an empty range when every character is trimmed.
    while (end > start) {
        const int32_t previous = text.moveIndex32(end, -1);
        if (!isTrimmed(text.char32At(previous))) {
            break;
        }
        end = previous;
    }
    return toUTF8(text.tempSubStringBetween(start, end));
}

} // namespace

std::string trimmedWhitespace(std::string_view utf8) {
    return trimmed(utf8, [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; });
}

std::string trimmedSpacesAndTabs(std::string_view utf8) {
    return trimmed(utf8, [](UChar32 c) { return c == '\t' || (c >= 0 && u_charType(c) == U_SPACE_SEPARATOR); });
}

bool isValidUTF8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        // U8_NEXT moves i past the sequence and sets c negative if it is ill-formed; an empty
        // input never gets here and counts as valid.
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

} // namespace kl::text
