#include "KLCore/JsonShape.h"

#include "KLCore/SafeFile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace kl::json {
namespace {

// What the kept values take, roughly and rather more than less (64-bit libstdc++, with what a heap
// adds to each block, as when a document is parsed outside a ScratchScope): a std::map for an object,
// a map node per member (key, value and links), a std::vector for an array and a slot per element
// (four: a scratch arena keeps every size the vector grew through until the file is done, and the
// last may be twice what it holds), and a std::string for a text, with its characters when they do
// not fit inside it.
constexpr std::size_t objectBytes = 64;
constexpr std::size_t memberBytes = 96;
constexpr std::size_t arrayBytes = 32;
constexpr std::size_t elementBytes = 64;
constexpr std::size_t stringBytes = 48;
constexpr std::size_t inlineText = 15;
// What the allocator adds to a block of its own.
constexpr std::size_t blockBytes = 16;

constexpr std::size_t textBytes(std::size_t size) { return size > inlineText ? size + 17 : 0; }

// The copies of a text that a decoder refusing it holds at once while it makes its message.
constexpr std::size_t quoteCopies = 6;

// A failed parse quotes the bytes its lexer kept since the last text or number began, a control
// character as eight ("<U+000A>"). A long quote is cut to this many quoted bytes from its start and
// as many from its end (more than a person reads in a message), so that wording the error takes
// a moment and a few kilobytes whatever the length of the run it failed in.
constexpr std::size_t quoteWindowBytes = 1024;
// The most a cut quote holds: both ends, a control character at each end that passes the window,
// and the mark between them.
constexpr std::size_t longestQuote = 2 * (quoteWindowBytes + 7) + 5;

// The copies of the quote that a failed parse holds at once while it makes its message (the quote
// handed to the handler, the message's own quote and the texts it is made of, each grown by
// doubling, and the error thrown), and the words around the quote.
constexpr std::size_t failureCopies = 8;
constexpr std::size_t failureWords = 256;
constexpr std::size_t failureBytes = failureCopies * (longestQuote + failureWords);

// The budget is asked for this much at a time.
constexpr std::size_t growthStep = 1024 * 1024;

// The file is handed to the parser this much at a time.
constexpr std::size_t readBufferBytes = 64 * 1024;

const Shape& anything() {
    static const Shape shape{};
    return shape;
}

bool matches(Shape::Scalar scalar, const ScratchValue& value) {
    switch (scalar) {
    case Shape::Scalar::Text:
    case Shape::Scalar::QuotedText:
        return value.is_string();
    case Shape::Scalar::Number:
        return value.is_number();
    case Shape::Scalar::Boolean:
        return value.is_boolean();
    }
    return true;
}

// Follows the text as the parser's lexer reads it, to tell before the parser takes a buffer what
// its own buffers may hold once it has read it. The lexer keeps every byte read since the last text
// or number began (to quote them when the parse fails) and the text or number being read, each in
// storage that grows by doubling and is never shrunk; the text being read is a document's text, and
// in a scratch arena every size it grew through stays until the file is done (twice the last at
// most). The parser keeps a bit per level of nesting. A failed parse quotes no more than the ends
// of the kept bytes in its message.
class LexerMeter {
public:
    void scan(const char* bytes, std::size_t count) {
        const char* at = bytes;
        const char* const end = bytes + count;
        while (at < end) {
            if (at_ == At::Text) {
                at = passText(at, end);
                continue;
            }
            const auto c = static_cast<unsigned char>(*at++);
            if (at_ == At::Number) {
                if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
                    ++run_;
                    continue;
                }
                at_ = At::Between;
            }
            if (c == '"') {
                tokenStarts();
                at_ = At::Text;
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                tokenStarts();
                at_ = At::Number;
            } else if (c == '[' || c == '{') {
                deepest_ = std::max(deepest_, ++depth_);
            } else if ((c == ']' || c == '}') && depth_ > 0) {
                --depth_;
            }
            ++run_;
        }
        noteRun();
    }

    // The most the parser's buffers may hold once it has read the bytes scanned so far, and a
    // failed parse while it makes its message.
    std::size_t bound() const {
        // With the letters of a literal that fails at a digit ("tr1"), where the count starts anew.
        const std::uint64_t run = longestRun_ + 8;
        const std::uint64_t lexer = std::bit_ceil(run) / 2 * 3 + 4 * run + deepest_ / 4 + 64;
        return static_cast<std::size_t>(lexer + failureBytes);
    }

private:
    enum class At : std::uint8_t { Between, Text, Number };

    // Inside a text: up to the quote that ends it (one not escaped by an odd number of backslashes
    // before it), or to the end of the bytes.
    const char* passText(const char* from, const char* end) {
        const auto backslashesBefore = [&](const char* at) {
            std::size_t count = 0;
            while (at > from && at[-1] == '\\') {
                --at;
                ++count;
            }
            return at == from ? count + backslashes_ : count;
        };
        for (const char* at = from;;) {
            const auto* quote = static_cast<const char*>(std::memchr(at, '"', static_cast<std::size_t>(end - at)));
            if (quote == nullptr) {
                backslashes_ = backslashesBefore(end);
                passed(from, end);
                return end;
            }
            if (backslashesBefore(quote) % 2 == 0) {
                backslashes_ = 0;
                at_ = At::Between;
                passed(from, quote + 1);
                return quote + 1;
            }
            at = quote + 1;
        }
    }

    void passed(const char* from, const char* to) {
        const auto count = static_cast<std::uint64_t>(to - from);
        run_ += count;
    }

    void tokenStarts() {
        noteRun();
        run_ = 0;
    }
    void noteRun() { longestRun_ = std::max(longestRun_, run_); }

    At at_ = At::Between;
    std::size_t backslashes_ = 0; // ending the part of a text scanned so far
    std::uint64_t run_ = 0;       // bytes since the last text or number began
    std::uint64_t longestRun_ = 0;
    std::uint64_t depth_ = 0;
    std::uint64_t deepest_ = 0;
};

// A SAX handler for nlohmann's parser that builds the pruned document.
class ShapedBuilder {
public:
    ShapedBuilder(const Shape& shape, const ParseControl& control, std::uint64_t fileBytes, ScratchValue& result)
        : rootShape_(shape), control_(control), openedBytes_(fileBytes), result_(result) {
        limitFor(fileBytes);
        charge(readBufferBytes);
    }

    bool refused() const { return refused_; }
    std::size_t decodedBytes() const { return decoded_; }

    // Judges what decoding the value builds against the bytes the parse read in all.
    void finish(std::uint64_t bytesRead) {
        limitFor(bytesRead);
        if (decoded_ > maxDecodedBytes_) {
            throw DecodedSizeError(maxDecodedBytes_);
        }
    }

    // Told of the next bytes before the parser reads them; false when the budget refused what they
    // may make the parser hold.
    bool reading(const char* bytes, std::size_t count) {
        readBytes_ += count;
        if (readBytes_ > openedBytes_) {
            limitFor(readBytes_); // the file grew since it was opened
        }
        meter_.scan(bytes, count);
        const std::size_t lexer = meter_.bound();
        if (lexer > lexerCharged_) {
            charge(lexer - lexerCharged_);
            lexerCharged_ = lexer;
        }
        return !refused_;
    }

    bool null() { return scalar(ScratchValue(nullptr)); }
    bool boolean(bool value) { return scalar(ScratchValue(value)); }
    bool number_integer(ScratchValue::number_integer_t value) { return scalar(ScratchValue(value)); }
    bool number_unsigned(ScratchValue::number_unsigned_t value) { return scalar(ScratchValue(value)); }
    bool number_float(ScratchValue::number_float_t value, const ScratchValue::string_t&) {
        return scalar(ScratchValue(value));
    }
    bool binary(ScratchValue::binary_t& value) { return scalar(ScratchValue::binary(std::move(value))); }

    bool string(ScratchValue::string_t& text) {
        if (skipping_ > 0) {
            return !refused_;
        }
        const Target target = next();
        if (target.slot == nullptr) {
            return !refused_; // passed over: never copied
        }
        const Shape& shape = *target.shape;
        const bool fails = shape.kind == Shape::Kind::Record || shape.kind == Shape::Kind::Array ||
                           (shape.kind == Shape::Kind::Scalar && shape.scalar != Shape::Scalar::Text &&
                            shape.scalar != Shape::Scalar::QuotedText);
        if (fails) {
            *target.slot = ScratchValue::string_t(); // the decoder only says it found a string
            charge(stringBytes);
        } else {
            charge(stringBytes + textBytes(text.size()));
            if (shape.kind == Shape::Kind::Scalar) {
                decoded(textBytes(text.size()));
                if (shape.scalar == Shape::Scalar::QuotedText && text.size() > longestQuoted_) {
                    charge(quoteCopies * (text.size() - longestQuoted_));
                    longestQuoted_ = text.size();
                }
            }
            *target.slot = text; // copied, as the plain parser does: the lexer reuses its buffer
        }
        finished(false, fails);
        return !refused_;
    }

    bool start_object(std::size_t) { return start(ScratchValue::value_t::object); }
    bool start_array(std::size_t) { return start(ScratchValue::value_t::array); }

    bool key(ScratchValue::string_t& key) {
        if (skipping_ > 0) {
            return !refused_;
        }
        Frame& top = frames_.back();
        auto& object = top.container->get_ref<ScratchValue::object_t&>();
        top.slot = nullptr;
        top.member = noMember;
        if (top.shape->kind == Shape::Kind::Record) {
            const auto& members = top.shape->members;
            const auto found = std::find_if(members.begin(), members.end(),
                                            [&](const Shape::Member& member) { return member.key == key; });
            if (found == members.end()) {
                return !refused_; // a key the record does not name: its value is passed over
            }
            top.member = static_cast<std::size_t>(found - members.begin());
            top.slotShape = found->shape;
        } else {
            top.slotShape = &anything();
        }
        // A repeated key keeps its first place and takes the later value, as the plain parser does.
        auto it = object.find(key);
        if (it == object.end()) {
            charge(memberBytes + textBytes(key.size()));
            it = object.emplace(key, ScratchValue()).first;
        }
        top.slot = &it->second;
        return !refused_;
    }

    bool end_object() { return end(); }
    bool end_array() { return end(); }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

private:
    static constexpr std::size_t noMember = std::numeric_limits<std::size_t>::max();

    enum class State : std::uint8_t { Absent, Present, Null, Failing };

    // An object or array being built.
    struct Frame {
        ScratchValue* container;
        const Shape* shape; // Record, Array or Anything
        // Objects: where the value after the last key goes (nowhere when it is passed over).
        ScratchValue* slot = nullptr;
        const Shape* slotShape = nullptr;
        std::size_t member = noMember;
        std::size_t firstState = 0; // this record's members in states_
        // Arrays: an element is sure to fail, so the decoder never reads the rest.
        bool failing = false;
    };

    struct Target {
        ScratchValue* slot;
        const Shape* shape;
    };

    // Where the next value goes, or nowhere.
    Target next() {
        if (frames_.empty()) {
            return {&result_, &rootShape_};
        }
        Frame& top = frames_.back();
        if (!top.container->is_array()) {
            return {top.slot, top.slotShape};
        }
        if (top.failing) {
            return {nullptr, nullptr};
        }
        charge(elementBytes);
        if (top.shape->kind == Shape::Kind::Array) {
            decoded(top.shape->elementBytes);
        }
        auto& array = top.container->get_ref<ScratchValue::array_t&>();
        array.emplace_back();
        return {&array.back(), top.shape->kind == Shape::Kind::Array ? top.shape->element : &anything()};
    }

    bool scalar(ScratchValue value) {
        if (skipping_ > 0) {
            return !refused_;
        }
        const Target target = next();
        if (target.slot == nullptr) {
            return !refused_;
        }
        const bool isNull = value.is_null();
        bool fails = false;
        if (!isNull) {
            switch (target.shape->kind) {
            case Shape::Kind::Record:
            case Shape::Kind::Array:
                fails = true;
                break;
            case Shape::Kind::Scalar:
                fails = !matches(target.shape->scalar, value);
                break;
            case Shape::Kind::Anything:
                break;
            }
        }
        *target.slot = std::move(value);
        finished(isNull, fails);
        return !refused_;
    }

    bool start(ScratchValue::value_t kind) {
        if (skipping_ > 0) {
            ++skipping_;
            return !refused_;
        }
        const Target target = next();
        if (target.slot == nullptr) {
            skipping_ = 1;
            return !refused_;
        }
        const bool isObject = kind == ScratchValue::value_t::object;
        charge(isObject ? objectBytes : arrayBytes);
        *target.slot = ScratchValue(kind);
        const Shape::Kind wanted = isObject ? Shape::Kind::Record : Shape::Kind::Array;
        if (target.shape->kind == wanted || target.shape->kind == Shape::Kind::Anything) {
            Frame frame{target.slot, target.shape};
            if (target.shape->kind == Shape::Kind::Record) {
                frame.firstState = states_.size();
                states_.resize(states_.size() + target.shape->members.size(), State::Absent);
            } else if (target.shape->kind == Shape::Kind::Array) {
                decoded(blockBytes);
            }
            frames_.push_back(frame);
        } else {
            // Kept empty: the decoder only says what kind of value it found.
            finished(false, true);
            skipping_ = 1;
        }
        return !refused_;
    }

    bool end() {
        if (skipping_ > 0) {
            --skipping_;
            return !refused_;
        }
        const Frame frame = frames_.back();
        frames_.pop_back();
        bool fails = frame.failing;
        if (frame.shape->kind == Shape::Kind::Record) {
            const auto& members = frame.shape->members;
            bool holdsSomething = false;
            for (std::size_t i = 0; i < members.size(); ++i) {
                const State state = states_[frame.firstState + i];
                holdsSomething = holdsSomething || state == State::Present || state == State::Failing;
                if (state == State::Failing ||
                    (members[i].required && (state == State::Absent || state == State::Null))) {
                    fails = true;
                }
            }
            states_.resize(frame.firstState);
            // An element of a BoxedList that is not a default-made record takes a box of its own.
            if (holdsSomething && !frames_.empty() && frames_.back().shape->elementBoxBytes > 0) {
                decoded(frames_.back().shape->elementBoxBytes);
            }
        }
        finished(false, fails);
        return !refused_;
    }

    // Notes in the enclosing container how the value just built will decode.
    void finished(bool isNull, bool fails) {
        if (frames_.empty()) {
            return;
        }
        Frame& top = frames_.back();
        if (top.shape->kind == Shape::Kind::Array) {
            // A null element fails as well; the decoder stops at the first element that fails.
            top.failing = top.failing || isNull || fails;
        } else if (top.shape->kind == Shape::Kind::Record && top.member != noMember) {
            states_[top.firstState + top.member] = isNull ? State::Null : fails ? State::Failing : State::Present;
            const std::size_t box = top.shape->members[top.member].boxBytes;
            if (!isNull && box > 0) {
                decoded(box);
            }
        }
    }

    void limitFor(std::uint64_t fileBytes) {
        maxDecodedBytes_ =
            control_.maxDecodedBytes ? control_.maxDecodedBytes(fileBytes) : std::numeric_limits<std::size_t>::max();
    }

    // What decoding the kept value will build: counted against the caller's ceiling, and held.
    void decoded(std::size_t bytes) {
        decoded_ += bytes;
        if (decoded_ > maxDecodedBytes_) {
            throw DecodedSizeError(maxDecodedBytes_);
        }
        charge(bytes);
    }

    void charge(std::size_t bytes) {
        used_ += bytes;
        if (used_ <= granted_ || refused_) {
            return;
        }
        const std::size_t more = std::max(used_ - granted_, growthStep);
        if (control_.grow(more)) {
            granted_ += more;
        } else {
            refused_ = true;
        }
    }

    const Shape& rootShape_;
    const ParseControl& control_;
    const std::uint64_t openedBytes_;
    std::uint64_t readBytes_ = 0;
    std::size_t maxDecodedBytes_ = 0;
    ScratchValue& result_;
    LexerMeter meter_;
    std::vector<Frame> frames_;
    std::vector<State> states_;
    std::size_t skipping_ = 0; // depth inside a value that is passed over
    std::size_t used_ = 0;
    std::size_t granted_ = 0;
    std::size_t lexerCharged_ = 0;
    std::size_t decoded_ = 0;
    std::size_t longestQuoted_ = 0;
    bool refused_ = false;
};

// Hands the parser the bytes of a bounded read a buffer's worth at a time, once the builder has
// heard what they may cost; an end of the file when the budget refused it.
class FileFeed {
public:
    FileFeed(SafeFile::BoundedReader& reader, ShapedBuilder& builder, const ParseControl& control)
        : reader_(reader), builder_(builder), control_(control) {}

    // Called for every byte: the refill stays out of line, so that this stays as cheap as a
    // stream buffer's.
    std::char_traits<char>::int_type next() {
        if (at_ == end_) [[unlikely]] {
            if (!underflow()) {
                return std::char_traits<char>::eof();
            }
        }
        return std::char_traits<char>::to_int_type(*at_++);
    }

    // Reads what the parser left of the file.
    void drain() {
        while (fill() > 0) {
        }
    }

private:
    [[gnu::noinline]] bool underflow() {
        const std::size_t count = fill();
        if (count == 0 || !builder_.reading(buffer_.data(), count)) {
            return false;
        }
        at_ = buffer_.data();
        end_ = at_ + count;
        return true;
    }

    std::size_t fill() {
        if (control_.checkpoint) {
            control_.checkpoint();
        }
        return reader_.read(buffer_.data(), buffer_.size());
    }

    SafeFile::BoundedReader& reader_;
    ShapedBuilder& builder_;
    const ParseControl& control_;
    std::array<char, readBufferBytes> buffer_; // filled by each read
    const char* at_ = nullptr;
    const char* end_ = nullptr;
};

// The parser's view of a FileFeed. A type of its own, so that the lexer reading it quotes a long
// run in an error by its ends (see below).
class FileInput {
public:
    using char_type = char;

    explicit FileInput(FileFeed& feed) : feed_(&feed) {}

    std::char_traits<char>::int_type get_character() { return feed_->next(); }

private:
    FileFeed* feed_;
};

// The quote of `count` bytes the lexer kept, as its error messages write it (a control character as
// "<U+000A>"), cut to its first and its last quoteWindowBytes quoted bytes when it is longer.
std::string quotedToken(const char* bytes, std::size_t count) {
    const auto quotedSize = [](char c) -> std::size_t { return static_cast<unsigned char>(c) <= 0x1F ? 8 : 1; };
    std::size_t head = 0; // raw bytes of the start that make up the window
    for (std::size_t quoted = 0; head < count && quoted < quoteWindowBytes; ++head) {
        quoted += quotedSize(bytes[head]);
    }
    std::size_t tail = 0;
    for (std::size_t quoted = 0; tail < count - head && quoted < quoteWindowBytes; ++tail) {
        quoted += quotedSize(bytes[count - 1 - tail]);
    }
    const auto append = [&](std::string& to, const char* from, std::size_t size) {
        for (const char* c = from; c < from + size; ++c) {
            if (quotedSize(*c) == 8) {
                std::array<char, 9> escaped{};
                std::snprintf(escaped.data(), escaped.size(), "<U+%.4X>", static_cast<unsigned char>(*c));
                to += escaped.data();
            } else {
                to += *c;
            }
        }
    };
    std::string quote;
    quote.reserve(longestQuote);
    append(quote, bytes, head);
    if (head + tail < count) {
        quote += " … ";
    }
    append(quote, bytes + count - tail, tail);
    return quote;
}

} // namespace
} // namespace kl::json

// The lexer keeps every byte since the last text or number began and quotes them all in the message
// of an error (twice, a control character as eight bytes): after a run of 16 MiB of line feeds, a
// quarter of a gigabyte and seconds of work past the last point where a load listens for its stop.
// For the parses of this file it quotes the run by its ends.
NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {
template <>
std::string lexer<kl::json::ScratchValue, kl::json::FileInput>::get_token_string() const {
    return kl::json::quotedToken(token_string.data(), token_string.size());
}
} // namespace detail
NLOHMANN_JSON_NAMESPACE_END

namespace kl::json {
namespace {

using FileParser = nlohmann::detail::parser<ScratchValue, FileInput>;

} // namespace

DecodedSizeError::DecodedSizeError(std::size_t limit)
    : DecodeError("decoding the value would take more than " + std::to_string(limit) + " bytes"), limit_(limit) {}

bool parseShapedFile(const std::filesystem::path& url, std::int64_t max, const Shape& shape,
                     const ParseControl& control, ScratchValue& kept) {
    kept = ScratchValue();
    SafeFile::BoundedReader reader(url, max);
    const auto fileBytes = static_cast<std::uint64_t>(std::max<std::int64_t>(reader.size(), 0));
    ShapedBuilder builder(shape, control, fileBytes, kept);
    FileFeed feed(reader, builder, control);
    try {
        FileParser(FileInput(feed), nullptr, true, false).sax_parse(&builder, true);
    } catch (const nlohmann::json::exception& error) {
        if (builder.refused()) {
            return false; // the parser met the end the refusal made
        }
        // A file that grew past the limit is too large, whatever the parser met on the way.
        feed.drain();
        throw DecodeError(error.what());
    }
    if (builder.refused()) {
        return false;
    }
    builder.finish(reader.bytesRead());
    if (control.onParsed) {
        control.onParsed(reader.bytesRead(), builder.decodedBytes());
    }
    return true;
}

} // namespace kl::json
