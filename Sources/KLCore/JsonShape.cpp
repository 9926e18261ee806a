#include "KLCore/JsonShape.h"

#include "KLCore/SafeFile.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <istream>
#include <limits>
#include <streambuf>
#include <utility>

namespace kl::json {
namespace {

// What the kept values cost the allocator, roughly and rather more than less (64-bit libstdc++ and
// glibc chunks): a std::map for an object, a map node per member (key, value and links), a
// std::vector for an array and a slot per element (with room for the vector's growth, when the old
// and the new storage are both held), and a std::string for a text, with its characters when they
// do not fit inside it.
constexpr std::size_t objectBytes = 64;
constexpr std::size_t memberBytes = 96;
constexpr std::size_t arrayBytes = 32;
constexpr std::size_t elementBytes = 48;
constexpr std::size_t stringBytes = 48;
constexpr std::size_t inlineText = 15;

constexpr std::size_t textBytes(std::size_t size) { return size > inlineText ? size + 17 : 0; }

// The budget is asked for this much at a time.
constexpr std::size_t growthStep = 1024 * 1024;

// The file is handed to the parser this much at a time.
constexpr std::size_t readBufferBytes = 64 * 1024;

const Shape& anything() {
    static const Shape shape{};
    return shape;
}

bool matches(Shape::Scalar scalar, const Value& value) {
    switch (scalar) {
    case Shape::Scalar::Text:
        return value.is_string();
    case Shape::Scalar::Number:
        return value.is_number();
    case Shape::Scalar::Boolean:
        return value.is_boolean();
    }
    return true;
}

// Hands the parser the bytes of a bounded read a buffer's worth at a time.
class BoundedFileBuffer : public std::streambuf {
public:
    explicit BoundedFileBuffer(SafeFile::BoundedReader& reader) : reader_(reader) {}

    // The bytes the parser has taken so far.
    std::uint64_t consumed() const { return read_ - static_cast<std::uint64_t>(egptr() - gptr()); }

protected:
    int_type underflow() override {
        const std::size_t count = reader_.read(buffer_.data(), buffer_.size());
        if (count == 0) {
            return traits_type::eof();
        }
        read_ += count;
        setg(buffer_.data(), buffer_.data(), buffer_.data() + count);
        return traits_type::to_int_type(buffer_[0]);
    }

private:
    SafeFile::BoundedReader& reader_;
    std::array<char, readBufferBytes> buffer_; // filled by each read
    std::uint64_t read_ = 0;
};

// A SAX handler for nlohmann's parser that builds the pruned document.
class ShapedBuilder {
public:
    ShapedBuilder(const Shape& shape, const BoundedFileBuffer& input, const GrowthRequest& grow)
        : rootShape_(shape), input_(input), grow_(grow) {
        charge(readBufferBytes);
    }

    Value& result() { return result_; }
    bool refused() const { return refused_; }

    bool null() { return scalar(Value(nullptr)); }
    bool boolean(bool value) { return scalar(Value(value)); }
    bool number_integer(Value::number_integer_t value) {
        lexed(0, true);
        return scalar(Value(value));
    }
    bool number_unsigned(Value::number_unsigned_t value) {
        lexed(0, true);
        return scalar(Value(value));
    }
    bool number_float(Value::number_float_t value, const Value::string_t& token) {
        lexed(token.size(), true); // a long run of digits ends up here
        return scalar(Value(value));
    }
    bool binary(Value::binary_t& value) { return scalar(Value::binary(std::move(value))); }

    bool string(Value::string_t& text) {
        lexed(text.size(), true);
        if (skipping_ > 0) {
            return !refused_;
        }
        return scalar(Value(text)); // copied, as the plain parser does: the lexer reuses its buffer
    }

    bool start_object(std::size_t) { return start(Value::value_t::object); }
    bool start_array(std::size_t) { return start(Value::value_t::array); }

    bool key(Value::string_t& key) {
        lexed(key.size(), true);
        if (skipping_ > 0) {
            return !refused_;
        }
        Frame& top = frames_.back();
        auto& object = top.container->get_ref<Value::object_t&>();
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
        const auto [it, inserted] = object.try_emplace(key);
        if (inserted) {
            charge(memberBytes + textBytes(key.size()));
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
        Value* container;
        const Shape* shape; // Record, Array or Anything
        // Objects: where the value after the last key goes (nowhere when it is passed over).
        Value* slot = nullptr;
        const Shape* slotShape = nullptr;
        std::size_t member = noMember;
        std::size_t firstState = 0; // this record's members in states_
        // Arrays: an element is sure to fail, so the decoder never reads the rest.
        bool failing = false;
    };

    struct Target {
        Value* slot;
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
        auto& array = top.container->get_ref<Value::array_t&>();
        array.emplace_back();
        return {&array.back(), top.shape->kind == Shape::Kind::Array ? top.shape->element : &anything()};
    }

    bool scalar(Value value) {
        lexed(0, false);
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
        if (value.is_string()) {
            if (fails) {
                value = Value::string_t(); // the decoder only says it found a string
            }
            charge(stringBytes + textBytes(value.get_ref<const Value::string_t&>().size()));
        }
        *target.slot = std::move(value);
        finished(isNull, fails);
        return !refused_;
    }

    bool start(Value::value_t kind) {
        lexed(0, false);
        if (skipping_ > 0) {
            ++skipping_;
            return !refused_;
        }
        const Target target = next();
        if (target.slot == nullptr) {
            skipping_ = 1;
            return !refused_;
        }
        const bool isObject = kind == Value::value_t::object;
        charge(isObject ? objectBytes : arrayBytes);
        *target.slot = Value(kind);
        const Shape::Kind wanted = isObject ? Shape::Kind::Record : Shape::Kind::Array;
        if (target.shape->kind == wanted || target.shape->kind == Shape::Kind::Anything) {
            Frame frame{target.slot, target.shape};
            if (target.shape->kind == Shape::Kind::Record) {
                frame.firstState = states_.size();
                states_.resize(states_.size() + target.shape->members.size(), State::Absent);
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
        lexed(0, false);
        if (skipping_ > 0) {
            --skipping_;
            return !refused_;
        }
        const Frame frame = frames_.back();
        frames_.pop_back();
        bool fails = frame.failing;
        if (frame.shape->kind == Shape::Kind::Record) {
            const auto& members = frame.shape->members;
            for (std::size_t i = 0; i < members.size(); ++i) {
                const State state = states_[frame.firstState + i];
                if (state == State::Failing ||
                    (members[i].required && (state == State::Absent || state == State::Null))) {
                    fails = true;
                }
            }
            states_.resize(frame.firstState);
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
        }
    }

    // What the lexer holds until the parse ends, in buffers that grow by doubling and are emptied,
    // never shrunk: everything read since the last text or number (kept to be quoted in an error),
    // and the longest text decoded.
    void lexed(std::size_t tokenSize, bool resets) {
        const std::uint64_t at = input_.consumed();
        const auto run = static_cast<std::size_t>(at - runStart_);
        if (resets) {
            runStart_ = at;
        }
        if (run <= longestRun_ && tokenSize <= longestToken_) {
            return;
        }
        longestRun_ = std::max(longestRun_, run);
        longestToken_ = std::max(longestToken_, tokenSize);
        // Doubling holds the old storage beside the new one for a moment.
        const std::size_t lexer = std::bit_ceil(std::max(longestRun_, longestToken_) + 1) / 2 * 3 + 3 * longestToken_;
        if (lexer > lexerCharged_) {
            charge(lexer - lexerCharged_);
            lexerCharged_ = lexer;
        }
    }

    void charge(std::size_t bytes) {
        used_ += bytes;
        if (used_ <= granted_ || refused_) {
            return;
        }
        const std::size_t more = std::max(used_ - granted_, growthStep);
        if (grow_(more)) {
            granted_ += more;
        } else {
            refused_ = true;
        }
    }

    const Shape& rootShape_;
    const BoundedFileBuffer& input_;
    const GrowthRequest& grow_;
    Value result_;
    std::vector<Frame> frames_;
    std::vector<State> states_;
    std::size_t skipping_ = 0; // depth inside a value that is passed over
    std::size_t used_ = 0;
    std::size_t granted_ = 0;
    std::uint64_t runStart_ = 0;
    std::size_t longestRun_ = 0;
    std::size_t longestToken_ = 0;
    std::size_t lexerCharged_ = 0;
    bool refused_ = false;
};

} // namespace

std::optional<Value> parseShapedFile(const std::filesystem::path& url, std::int64_t max, const Shape& shape,
                                     const GrowthRequest& grow) {
    SafeFile::BoundedReader reader(url, max);
    BoundedFileBuffer buffer(reader);
    std::istream stream(&buffer);
    ShapedBuilder builder(shape, buffer, grow);
    try {
        Value::sax_parse(stream, &builder, nlohmann::detail::input_format_t::json, true, false);
    } catch (const nlohmann::json::exception& error) {
        // A file that grew past the limit is too large, whatever the parser met on the way.
        std::array<char, 4096> rest{};
        while (reader.read(rest.data(), rest.size()) > 0) {
        }
        throw DecodeError(error.what());
    }
    if (builder.refused()) {
        return std::nullopt;
    }
    return std::move(builder.result());
}

} // namespace kl::json
