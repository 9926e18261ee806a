#include "KLDescription/SemanticIndex.h"

#include "KLCore/AtomicFile.h"
#include "KLCore/Cancellation.h"
#include "KLCore/Errors.h"
#include "KLCore/Json.h"
#include "KLCore/NumberText.h"
#include "KLCore/TextUtilities.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace kl {

namespace fs = std::filesystem;

namespace {

// A growable array in one block of mapped memory. Growing remaps the pages instead of copying them,
// and pages reserved but never written take no memory, so a reader can reserve room for the most
// floats a file could hold and let several threads fill it without the block moving, or grow a
// buffer of text of hundreds of mebibytes at no more cost than its page tables.
template <class T>
class MappedArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    MappedArray() = default;
    MappedArray(MappedArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          bytes_(std::exchange(other.bytes_, 0)) {}
    MappedArray& operator=(MappedArray&& other) noexcept {
        if (this != &other) {
            reset();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ~MappedArray() { reset(); }

    const T* data() const { return data_; }
    T* data() { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return bytes_ / sizeof(T); }

    void reserve(std::size_t count) {
        if (count <= capacity()) {
            return;
        }
        if (count > (std::numeric_limits<std::size_t>::max() - pageSize()) / sizeof(T)) {
            throw std::bad_alloc();
        }
        const std::size_t bytes = pageRounded(count * sizeof(T));
        void* block = data_ == nullptr ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                                       : ::mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
        if (block == MAP_FAILED) {
            throw std::bad_alloc();
        }
        data_ = static_cast<T*>(block);
        bytes_ = bytes;
    }
    void append(std::span<const T> values) {
        if (size_ + values.size() > capacity()) {
            reserve(std::max(size_ + values.size(), capacity() * 2));
        }
        if (!values.empty()) {
            std::memcpy(data_ + size_, values.data(), values.size_bytes());
        }
        size_ += values.size();
    }
    // The values up to `count` were written through data(); `count` is at most the capacity.
    void setSize(std::size_t count) { size_ = count; }
    // Gives back the pages beyond the values.
    void shrinkToFit() {
        const std::size_t bytes = pageRounded(size_ * sizeof(T));
        if (bytes < bytes_) {
            ::munmap(reinterpret_cast<char*>(data_) + bytes, bytes_ - bytes);
            bytes_ = bytes;
            if (bytes_ == 0) {
                data_ = nullptr;
            }
        }
    }
    // Gives back the whole block.
    void reset() {
        if (data_ != nullptr) {
            ::munmap(data_, bytes_);
        }
        data_ = nullptr;
        size_ = 0;
        bytes_ = 0;
    }

private:
    static std::size_t pageSize() {
        static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return size;
    }
    static std::size_t pageRounded(std::size_t bytes) { return (bytes + pageSize() - 1) / pageSize() * pageSize(); }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t bytes_ = 0;
};

using FloatBuffer = MappedArray<float>;

} // namespace

// The entries, with all vectors in one block and each vector's norm computed once.
struct SemanticIndex::Storage {
    std::vector<std::string> keys;
    std::vector<std::string> hashes;
    std::vector<std::size_t> offsets; // where each vector starts in `floats`
    std::vector<std::size_t> lengths;
    std::vector<double> norms;
    FloatBuffer floats;
    std::unordered_map<std::string_view, std::size_t> positions; // key -> index; views into `keys`

    std::size_t count() const { return keys.size(); }
    std::span<const float> vector(std::size_t i) const { return {floats.data() + offsets[i], lengths[i]}; }

    void add(std::string key, std::string hash, std::span<const float> values, double norm) {
        keys.push_back(std::move(key));
        hashes.push_back(std::move(hash));
        offsets.push_back(floats.size());
        lengths.push_back(values.size());
        norms.push_back(norm);
        floats.append(values);
    }

    void indexKeys() {
        positions.clear();
        positions.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            positions[keys[i]] = i;
        }
    }

    std::optional<std::size_t> find(std::string_view key) const {
        const auto it = positions.find(key);
        if (it == positions.end()) {
            return std::nullopt;
        }
        return it->second;
    }
};

namespace {

using Storage = SemanticIndex::Storage;

std::shared_ptr<const Storage> emptyStorage() { return std::make_shared<const Storage>(); }

std::string hexDigits(const unsigned char* bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw PlatformError("SHA-256 is not available from OpenSSL");
    }
    return digest;
}

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Keys are ordered by their Unicode scalar values after canonical composition (which for UTF-8 is
// byte order of the NFC form); keys equal in NFC keep a fixed order by their own bytes.
struct OrderedKey {
    std::string sortKey;
    std::size_t index;
};

std::vector<std::size_t> orderByKey(const std::vector<std::string>& keys) {
    std::vector<OrderedKey> ordered;
    ordered.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ordered.push_back({isASCII(keys[i]) ? std::string() : text::nfc(keys[i]), i});
    }
    const auto sortView = [&](const OrderedKey& k) -> std::string_view {
        return isASCII(keys[k.index]) ? std::string_view(keys[k.index]) : std::string_view(k.sortKey);
    };
    std::sort(ordered.begin(), ordered.end(), [&](const OrderedKey& a, const OrderedKey& b) {
        const std::string_view sa = sortView(a);
        const std::string_view sb = sortView(b);
        if (sa != sb) {
            return sa < sb;
        }
        return keys[a.index] < keys[b.index];
    });
    std::vector<std::size_t> order;
    order.reserve(ordered.size());
    for (const OrderedKey& k : ordered) {
        order.push_back(k.index);
    }
    return order;
}

// ---- Writing the cache ----

// A JSON string in the form cache files have always had: quote, backslash and "/" escaped, control
// characters as short escapes or \u00xx, everything else as it is.
void appendJSONString(std::string& out, std::string_view value, const std::string& path) {
    if (!text::isValidUTF8(value)) {
        throw json::EncodeError("cannot write a text that is not valid UTF-8 " + json::describeLocation(path));
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out += hex[static_cast<unsigned char>(c) >> 4];
                out += hex[static_cast<unsigned char>(c) & 0x0F];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// The cache text: a compact array of {"contentHash","filename","vector"} objects ordered by key.
// Each float is written as the shortest text that reads back as the same 32-bit value.
std::string encodeCache(const Storage& storage) {
    const std::vector<std::size_t> order = orderByKey(storage.keys);
    std::string out;
    out.reserve(2 + storage.count() * 128 + storage.floats.size() * 14);
    out += '[';
    for (std::size_t position = 0; position < order.size(); ++position) {
        const std::size_t i = order[position];
        const std::string at = json::elementPath("", position);
        if (position > 0) {
            out += ',';
        }
        out += "{\"contentHash\":";
        appendJSONString(out, storage.hashes[i], json::childPath(at, "contentHash"));
        out += ",\"filename\":";
        appendJSONString(out, storage.keys[i], json::childPath(at, "filename"));
        out += ",\"vector\":[";
        const std::span<const float> values = storage.vector(i);
        for (std::size_t j = 0; j < values.size(); ++j) {
            const float value = values[j];
            if (!std::isfinite(value)) {
                throw json::EncodeError("cannot write the non-finite number " +
                                        number::shortestText(static_cast<double>(value)) + " " +
                                        json::describeLocation(json::elementPath(json::childPath(at, "vector"), j)));
            }
            if (j > 0) {
                out += ',';
            }
            char digits[32];
            const auto result = std::to_chars(digits, digits + sizeof digits, value);
            out.append(digits, result.ptr);
        }
        out += "]}";
    }
    out += ']';
    return out;
}

// ---- Reading the cache ----

// Any reason the cache cannot be used, a stop included; loadCache turns it into an empty index.
struct Unreadable {};

// What a read listens to inside the file: its stop, and the checkpoint of the tests.
struct Listener {
    std::stop_token stop;
    const SemanticIndex::CacheCheckpoint* checkpoint = nullptr;

    // True when the read is to end.
    bool stopped(SemanticIndex::CacheStage stage, std::size_t count) const {
        if (checkpoint != nullptr && *checkpoint) {
            (*checkpoint)(stage, count);
        }
        return stop.stop_requested();
    }
};

bool isJSONSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the JSON number that starts at `p`, or nullptr when the text is no number. Sets
// `truncated` when the scan reached `limit` while the number might go on.
const char* scanNumber(const char* p, const char* limit, bool& truncated) {
    truncated = false;
    const auto atEnd = [&] { return p == limit; };
    if (!atEnd() && *p == '-') {
        ++p;
    }
    if (atEnd()) {
        truncated = true;
        return nullptr;
    }
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (!atEnd() && isDigit(*p)) {
            ++p;
        }
    } else {
        return nullptr;
    }
    if (!atEnd() && *p == '.') {
        const char* digits = ++p;
        while (!atEnd() && isDigit(*p)) {
            ++p;
        }
        if (p == digits) {
            truncated = atEnd();
            return nullptr;
        }
    }
    if (!atEnd() && (*p == 'e' || *p == 'E')) {
        ++p;
        if (!atEnd() && (*p == '+' || *p == '-')) {
            ++p;
        }
        const char* digits = p;
        while (!atEnd() && isDigit(*p)) {
            ++p;
        }
        if (p == digits) {
            truncated = atEnd();
            return nullptr;
        }
    }
    truncated = atEnd();
    return p;
}

// A JSON number (already checked) as the nearest 32-bit float; a number beyond the float range is
// refused, one too small for it becomes a subnormal or zero.
float toFloat(const char* first, const char* last) {
    float value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec == std::errc() && result.ptr == last) {
        return value;
    }
    if (result.ec != std::errc::result_out_of_range) {
        throw Unreadable{};
    }
    double wide = 0;
    const auto again = std::from_chars(first, last, wide);
    if (again.ptr != last || (again.ec != std::errc() && again.ec != std::errc::result_out_of_range) ||
        !(std::fabs(wide) <= static_cast<double>(std::numeric_limits<float>::max()))) {
        throw Unreadable{};
    }
    return static_cast<float>(wide);
}

bool isEightDigits(std::uint64_t bytes) {
    return ((bytes & 0xF0F0F0F0F0F0F0F0ULL) | (((bytes + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ==
           0x3333333333333333ULL;
}

// The value of eight ASCII digits read as a little-endian word, with three multiplications.
std::uint64_t eightDigitsValue(std::uint64_t bytes) {
    bytes -= 0x3030303030303030ULL;
    bytes = (bytes * 10) + (bytes >> 8);
    constexpr std::uint64_t mask = 0x000000FF000000FFULL;
    return (((bytes & mask) * (100 + (1000000ULL << 32))) + (((bytes >> 16) & mask) * (1 + (10000ULL << 32)))) >> 32;
}

// The common numbers of a cache, read without a library call: at most 19 digits and a power of ten
// within 10^±22, so that one multiplication or division of exact doubles gives the correctly rounded
// double. Its rounding to float is then the correct one too, unless the double lies exactly halfway
// between two floats. Returns the end of the number, or nullptr when the slow road must decide: for
// those halfway cases, anything unusual, text that is no number, and a number that reaches `limit`.
const char* parseCommonFloat(const char* p, const char* limit, float& out) {
    constexpr double powersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const bool negative = p != limit && *p == '-';
    p += negative ? 1 : 0;
    std::uint64_t mantissa = 0;
    int digits = 0;
    int exponent = 0;
    if (p == limit) {
        return nullptr;
    }
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (p != limit && isDigit(*p)) {
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
            ++digits;
            ++p;
        }
    } else {
        return nullptr;
    }
    if (p != limit && *p == '.') {
        const char* fraction = ++p;
        if constexpr (std::endian::native == std::endian::little) {
            std::uint64_t word = 0;
            while (limit - p >= 8 && (std::memcpy(&word, p, 8), isEightDigits(word)) && digits <= 11) {
                mantissa = mantissa * 100000000 + eightDigitsValue(word);
                digits += 8;
                p += 8;
            }
        }
        while (p != limit && isDigit(*p)) {
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
            ++digits;
            ++p;
        }
        if (p == fraction) {
            return nullptr;
        }
        exponent -= static_cast<int>(p - fraction);
    }
    if (p != limit && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negativeExponent = p != limit && *p == '-';
        p += (p != limit && (*p == '-' || *p == '+')) ? 1 : 0;
        const char* first = p;
        int value = 0;
        while (p != limit && isDigit(*p) && p - first < 4) {
            value = value * 10 + (*p - '0');
            ++p;
        }
        if (p == first || (p != limit && isDigit(*p))) {
            return nullptr;
        }
        exponent += negativeExponent ? -value : value;
    }
    if (p == limit || digits > 19 || exponent < -22 || exponent > 22) {
        return nullptr;
    }
    if (mantissa == 0) {
        out = negative ? -0.0F : 0.0F;
        return p;
    }
    if (mantissa > (std::uint64_t{1} << 53)) {
        return nullptr;
    }
    const double magnitude = exponent >= 0 ? static_cast<double>(mantissa) * powersOfTen[exponent]
                                           : static_cast<double>(mantissa) / powersOfTen[-exponent];
    if (magnitude < static_cast<double>(std::numeric_limits<float>::min()) ||
        magnitude > static_cast<double>(std::numeric_limits<float>::max()) ||
        (std::bit_cast<std::uint64_t>(magnitude) & 0x1FFFFFFFULL) == 0x10000000ULL) {
        return nullptr;
    }
    const auto single = static_cast<float>(magnitude);
    out = negative ? -single : single;
    return p;
}

// The text of one "vector" array, from its first element to its closing "]", kept for conversion.
struct VectorText {
    std::size_t entry = 0;
    std::size_t begin = 0;  // in the batch's bytes
    std::size_t end = 0;    // just after the "]"
    std::size_t offset = 0; // where its floats go
    std::size_t count = 0;  // how many floats its commas promise
    double norm = 0;
};

// A stretch of the file as it was read, with the arrays that lie whole inside it.
struct Batch {
    MappedArray<char> bytes; // holds `capacity` bytes at least
    std::size_t capacity = 0;
    std::vector<VectorText> vectors;
};

// The commas in a text; bytes are counted in blocks small enough for one byte per lane.
std::size_t countCommas(const char* p, const char* end) {
    std::size_t total = 0;
    while (p != end) {
        const auto block = std::min<std::size_t>(255, static_cast<std::size_t>(end - p));
        unsigned char count = 0;
        for (std::size_t i = 0; i < block; ++i) {
            count = static_cast<unsigned char>(count + (p[i] == ',' ? 1 : 0));
        }
        total += count;
        p += block;
    }
    return total;
}

// How many numbers of one vector are converted between two looks at the stop: a few mebibytes of text.
constexpr std::size_t numbersBetweenStopChecks = std::size_t{1} << 18;

// Converts the numbers of one array text into `out`, which has room for exactly `count` of them, and
// sets its norm. False when the text is not exactly `count` JSON numbers separated by commas, or when
// the listener says stop, which it is asked before the first number and then every so many.
bool convert(const char* p, const char* end, float* out, VectorText& vector, const Listener& listener) {
    const char* close = end - 1; // the "]", which also stops every scan below
    double sumOfSquares = 0;
    std::size_t n = 0;
    while (isJSONSpace(*p)) {
        ++p;
    }
    if (p != close) {
        for (;;) {
            if (n == vector.count) {
                return false;
            }
            if (n % numbersBetweenStopChecks == 0 && listener.stopped(SemanticIndex::CacheStage::Convert, n)) {
                return false;
            }
            float value = 0;
            const char* last = parseCommonFloat(p, end, value);
            if (last == nullptr) {
                bool truncated = false;
                last = scanNumber(p, end, truncated);
                if (last == nullptr) {
                    return false;
                }
                value = toFloat(p, last);
            }
            out[n++] = value;
            sumOfSquares += static_cast<double>(value) * static_cast<double>(value);
            p = last;
            while (isJSONSpace(*p)) {
                ++p;
            }
            if (*p != ',') {
                break;
            }
            ++p;
            while (isJSONSpace(*p)) {
                ++p;
            }
        }
    }
    vector.norm = std::sqrt(sumOfSquares);
    return p == close && n == vector.count;
}

// Turns the array texts into floats, on worker threads for a large file and on the calling thread
// otherwise. The file is read straight into batches, and each array's floats go straight to their
// place in the block, which the caller has reserved in full beforehand. Workers are stopped and
// joined when the converter goes.
class Converter {
public:
    static constexpr std::size_t batchBytes = std::size_t{4} << 20;

    Converter(float* floats, std::size_t workers, const Listener& listener) : floats_(floats), listener_(listener) {
        batches_.push_back(std::make_unique<Batch>());
        for (std::size_t i = 0; i < workers; ++i) {
            workers_.emplace_back([this] { work(); });
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    ~Converter() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        queued_.notify_all();
        workers_.clear();
    }

    Batch& current() { return *batches_.back(); }

    // Opens a batch of `capacity` bytes that starts with the `kept` bytes at `keep` (the end of the
    // current batch), and hands the current batch over.
    Batch& advance(std::size_t capacity, const char* keep, std::size_t kept) {
        auto next = std::make_unique<Batch>();
        next->bytes = takeBytes(capacity);
        next->capacity = capacity;
        if (kept > 0) {
            std::memcpy(next->bytes.data(), keep, kept);
        }
        submit(std::move(next));
        return current();
    }

    // Makes room for `capacity` bytes in the current batch, keeping what it holds; its bytes may move.
    Batch& grow(std::size_t capacity) {
        Batch& batch = current();
        batch.bytes.reserve(capacity);
        batch.capacity = std::max(batch.capacity, capacity);
        return batch;
    }

    // Converts what is left and waits for all of it; throws Unreadable when any array was malformed.
    const std::deque<std::unique_ptr<Batch>>& finish() {
        submit(std::make_unique<Batch>());
        {
            std::unique_lock lock(mutex_);
            drained_.wait(lock, [this] { return pending_ == 0; });
        }
        if (failed_) {
            throw Unreadable{};
        }
        batches_.pop_back(); // the empty one submit() opened
        return batches_;
    }

private:
    void submit(std::unique_ptr<Batch> next) {
        Batch* batch = batches_.back().get();
        batches_.push_back(std::move(next));
        if (batch->vectors.empty()) {
            giveBack(*batch);
        } else if (workers_.empty()) {
            run(*batch);
        } else {
            std::unique_lock lock(mutex_);
            // A few batches ahead at most, so the texts waiting for conversion stay small.
            drained_.wait(lock, [this] { return queue_.size() < 2 * workers_.size() || failed_; });
            if (failed_) {
                throw Unreadable{};
            }
            queue_.push_back(batch);
            ++pending_;
            queued_.notify_one();
        }
    }

    void run(Batch& batch) {
        bool good = true;
        try {
            for (VectorText& vector : batch.vectors) {
                if (!convert(batch.bytes.data() + vector.begin, batch.bytes.data() + vector.end,
                             floats_ + vector.offset, vector, listener_)) {
                    good = false;
                    break;
                }
            }
        } catch (const Unreadable&) {
            good = false;
        }
        giveBack(batch);
        if (!good) {
            failed_ = true;
        }
    }

    void work() {
        for (;;) {
            Batch* batch = nullptr;
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [this] { return closing_ || !queue_.empty(); });
                // Closing before the end means the read failed: what is queued no longer matters.
                if (closing_) {
                    return;
                }
                batch = queue_.front();
                queue_.pop_front();
            }
            if (!failed_) {
                run(*batch);
            }
            {
                std::lock_guard lock(mutex_);
                --pending_;
            }
            drained_.notify_all();
        }
    }

    // Full-size buffers are used again: fresh ones would cost a page fault per page.
    MappedArray<char> takeBytes(std::size_t capacity) {
        if (capacity == batchBytes) {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                MappedArray<char> bytes = std::move(spare_.back());
                spare_.pop_back();
                return bytes;
            }
        }
        MappedArray<char> bytes;
        bytes.reserve(capacity);
        return bytes;
    }

    void giveBack(Batch& batch) {
        if (batch.capacity == batchBytes) {
            std::lock_guard lock(mutex_);
            spare_.push_back(std::move(batch.bytes));
        }
        batch.bytes.reset();
    }

    float* floats_;
    const Listener& listener_;
    std::vector<MappedArray<char>> spare_;
    std::deque<std::unique_ptr<Batch>> batches_;
    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable drained_;
    std::deque<Batch*> queue_;
    std::size_t pending_ = 0;
    bool closing_ = false;
    std::atomic<bool> failed_ = false;
    std::vector<std::jthread> workers_; // last: joined first
};

// A strict streaming reader of the cache file. It reads the file in chunks of 1 MiB at most, never
// more than the byte limit, checks the structure itself and hands the text of each vector to the
// converter, so that the floats land in one block without a document tree. It accepts exactly what a
// JSON decoder would: any valid JSON of the shape [{"contentHash": text, "filename": text, "vector":
// [number, …], …other keys}, …]. A stop is heard before each chunk is read and while the numbers are
// converted, and ends the read with Unreadable.
class CacheReader {
public:
    static constexpr std::size_t chunkBytes = std::size_t{1} << 20;

    CacheReader(const fs::path& file, std::int64_t limit, Listener listener)
        : handle_(file, O_NOCTTY | O_NONBLOCK), limit_(static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0))),
          listener_(std::move(listener)) {
        struct stat info {};
        if (::fstat(handle_.descriptor(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_size) > limit_) {
            throw Unreadable{};
        }
        fileSize_ = static_cast<std::uint64_t>(info.st_size);
    }

    std::shared_ptr<const Storage> read() {
        auto storage = std::make_shared<Storage>();
        // Each number takes a character and a separator at least. A file that grows while it is read
        // is refused at its first byte beyond the size it had.
        limit_ = std::min(limit_, fileSize_);
        storage->floats.reserve(static_cast<std::size_t>(fileSize_ / 2 + 1));
        storageCapacity_ = storage->floats.capacity();
        {
            const std::size_t cores = std::max(1U, std::thread::hardware_concurrency());
            const std::size_t workers =
                std::min<std::size_t>(cores - 1, static_cast<std::size_t>(fileSize_ / (2 * Converter::batchBytes)));
            Converter converter(storage->floats.data(), workers, listener_);
            converter_ = &converter;
            skipSpace();
            expect('[');
            skipSpace();
            if (peek() == ']') {
                ++cur_;
            } else {
                for (;;) {
                    if (listener_.stop.stop_requested()) {
                        throw Unreadable{};
                    }
                    readEntry(*storage);
                    skipSpace();
                    const int c = next();
                    if (c == ']') {
                        break;
                    }
                    if (c != ',') {
                        throw Unreadable{};
                    }
                    skipSpace();
                }
            }
            skipSpace();
            if (peek() != eof) {
                throw Unreadable{};
            }
            for (const auto& batch : converter.finish()) {
                for (const VectorText& vector : batch->vectors) {
                    storage->norms[vector.entry] = vector.norm;
                }
            }
            converter_ = nullptr;
        }
        if (listener_.stop.stop_requested()) {
            throw Unreadable{};
        }
        storage->floats.setSize(assigned_);
        storage->floats.shrinkToFit();
        storage->indexKeys();
        if (storage->positions.size() != storage->count()) {
            return withoutOverwritten(*storage);
        }
        return storage;
    }

private:
    static constexpr int eof = -1;
    static constexpr int maxDepth = 512;

    // Makes at least `count` bytes available from cur_ unless the file ends first; false when fewer are.
    bool ensure(std::size_t count) {
        if (static_cast<std::size_t>(end_ - cur_) >= count) {
            return true;
        }
        const char* keep = cur_;
        refill(keep, count);
        return static_cast<std::size_t>(end_ - cur_) >= count;
    }

    // Reads on until `needed` bytes from `keep` on are buffered or the file ends. When the batch is
    // full, the bytes from `keep` on move to a new batch, or, when they fill the batch (one long text),
    // the batch grows in place a batch's size at a time, so that no long stretch of copying keeps
    // the read from its stop; `keep` and cur_ (at or after it) follow.
    void refill(const char*& keep, std::size_t needed) {
        while (!finished_ && static_cast<std::size_t>(end_ - keep) < needed) {
            if (end_ == batchEnd_) {
                const auto kept = static_cast<std::size_t>(end_ - keep);
                const auto onward = static_cast<std::size_t>(cur_ - keep);
                // Up to the end of the file and one byte more, which shows whether it grew.
                const std::uint64_t unread = limit_ + 1 - total_;
                const auto upTo = [&](std::uint64_t bytes) {
                    return static_cast<std::size_t>(std::min<std::uint64_t>(Converter::batchBytes, bytes));
                };
                const bool fillsBatch = keep == converter_->current().bytes.data();
                const std::size_t capacity = std::max(needed, fillsBatch ? kept + upTo(unread) : upTo(kept + unread));
                Batch& batch = fillsBatch ? converter_->grow(capacity) : converter_->advance(capacity, keep, kept);
                keep = batch.bytes.data();
                cur_ = batch.bytes.data() + onward;
                end_ = batch.bytes.data() + kept;
                batchEnd_ = batch.bytes.data() + capacity;
            }
            if (listener_.stopped(SemanticIndex::CacheStage::Read, static_cast<std::size_t>(total_))) {
                throw Unreadable{};
            }
            const std::uint64_t allowed = std::min<std::uint64_t>(limit_ + 1 - total_, chunkBytes);
            const std::size_t room =
                static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::size_t>(batchEnd_ - end_), allowed));
            const std::size_t got = handle_.read(end_, room);
            if (got == 0) {
                finished_ = true;
                break;
            }
            end_ += got;
            total_ += got;
            if (total_ > limit_) {
                throw Unreadable{};
            }
        }
    }

    int peek() {
        if (cur_ == end_ && !ensure(1)) {
            return eof;
        }
        return static_cast<unsigned char>(*cur_);
    }

    int next() {
        const int c = peek();
        if (c != eof) {
            ++cur_;
        }
        return c;
    }

    void expect(char wanted) {
        if (next() != static_cast<unsigned char>(wanted)) {
            throw Unreadable{};
        }
    }

    void skipSpace() {
        for (;;) {
            while (cur_ != end_ && isJSONSpace(*cur_)) {
                ++cur_;
            }
            if (cur_ != end_ || !ensure(1)) {
                return;
            }
        }
    }

    void readEntry(Storage& storage) {
        skipSpace();
        expect('{');
        std::optional<std::string> hash;
        std::optional<std::string> key;
        std::optional<std::pair<std::size_t, std::size_t>> vector; // offset and count of the last one
        std::string name;
        skipSpace();
        if (peek() == '}') {
            ++cur_;
        } else {
            for (;;) {
                skipSpace();
                expect('"');
                readString(name);
                skipSpace();
                expect(':');
                skipSpace();
                if (name == "contentHash" || name == "filename") {
                    expect('"');
                    std::string value;
                    readString(value);
                    (name == "filename" ? key : hash) = std::move(value);
                } else if (name == "vector") {
                    // A repeated key counts with its last value.
                    vector = readVectorText(storage.count());
                } else {
                    skipValue(0);
                }
                skipSpace();
                const int c = next();
                if (c == '}') {
                    break;
                }
                if (c != ',') {
                    throw Unreadable{};
                }
            }
        }
        if (!hash || !key || !vector) {
            throw Unreadable{};
        }
        storage.keys.push_back(std::move(*key));
        storage.hashes.push_back(std::move(*hash));
        storage.offsets.push_back(vector->first);
        storage.lengths.push_back(vector->second);
        storage.norms.push_back(0);
    }

    // Finds the text of an array up to its "]", keeping it whole in one batch, and gives it its place
    // among the floats: as many as its commas promise. The converter checks the text itself.
    std::pair<std::size_t, std::size_t> readVectorText(std::size_t entry) {
        expect('[');
        const char* start = cur_;
        const char* scan = cur_;
        std::size_t commas = 0;
        for (;;) {
            const auto* close = static_cast<const char*>(std::memchr(scan, ']', static_cast<std::size_t>(end_ - scan)));
            commas += countCommas(scan, close != nullptr ? close : end_);
            if (close != nullptr) {
                cur_ = close + 1;
                break;
            }
            const auto scanned = static_cast<std::size_t>(end_ - start);
            refill(start, scanned + 1);
            if (static_cast<std::size_t>(end_ - start) == scanned) {
                throw Unreadable{};
            }
            scan = start + scanned;
        }
        const bool blank = commas == 0 && std::all_of(start, cur_ - 1, isJSONSpace);
        const std::size_t count = blank ? 0 : commas + 1;
        if (count > storageCapacity_ - assigned_) {
            throw Unreadable{};
        }
        Batch& batch = converter_->current();
        batch.vectors.push_back(VectorText{entry, static_cast<std::size_t>(start - batch.bytes.data()),
                                           static_cast<std::size_t>(cur_ - batch.bytes.data()), assigned_, count, 0});
        assigned_ += count;
        return {assigned_ - count, count};
    }

    unsigned readHex4() {
        if (!ensure(4)) {
            throw Unreadable{};
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *cur_++;
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                throw Unreadable{};
            }
        }
        return value;
    }

    static void appendUTF8(std::string& out, unsigned codePoint) {
        const auto byte = [&](unsigned value) { out += static_cast<char>(static_cast<unsigned char>(value)); };
        if (codePoint < 0x80) {
            byte(codePoint);
        } else if (codePoint < 0x800) {
            byte(0xC0 | (codePoint >> 6));
            byte(0x80 | (codePoint & 0x3F));
        } else if (codePoint < 0x10000) {
            byte(0xE0 | (codePoint >> 12));
            byte(0x80 | ((codePoint >> 6) & 0x3F));
            byte(0x80 | (codePoint & 0x3F));
        } else {
            byte(0xF0 | (codePoint >> 18));
            byte(0x80 | ((codePoint >> 12) & 0x3F));
            byte(0x80 | ((codePoint >> 6) & 0x3F));
            byte(0x80 | (codePoint & 0x3F));
        }
    }

    // Reads the rest of a string whose opening quote was consumed.
    void readString(std::string& out) {
        out.clear();
        for (;;) {
            if (cur_ == end_ && !ensure(1)) {
                throw Unreadable{};
            }
            const char* start = cur_;
            while (cur_ != end_ && *cur_ != '"' && *cur_ != '\\' && static_cast<unsigned char>(*cur_) >= 0x20) {
                ++cur_;
            }
            out.append(start, cur_);
            if (cur_ == end_) {
                continue;
            }
            const char c = *cur_++;
            if (c == '"') {
                break;
            }
            if (c != '\\') {
                throw Unreadable{};
            }
            switch (next()) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned unit = readHex4();
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    throw Unreadable{};
                }
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    if (next() != '\\' || next() != 'u') {
                        throw Unreadable{};
                    }
                    const unsigned low = readHex4();
                    if (low < 0xDC00 || low > 0xDFFF) {
                        throw Unreadable{};
                    }
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUTF8(out, unit);
                break;
            }
            default:
                throw Unreadable{};
            }
        }
        if (!text::isValidUTF8(out)) {
            throw Unreadable{};
        }
    }

    void expectWord(std::string_view word) {
        if (!ensure(word.size()) || std::string_view(cur_, word.size()) != word) {
            throw Unreadable{};
        }
        cur_ += word.size();
    }

    // Any valid JSON number, of any length.
    void skipNumber() {
        std::string digits;
        for (int c = peek();
             c != eof && (isDigit(static_cast<char>(c)) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E');
             c = peek()) {
            digits += static_cast<char>(c);
            ++cur_;
        }
        bool truncated = false;
        const char* end = digits.data() + digits.size();
        if (scanNumber(digits.data(), end, truncated) != end) {
            throw Unreadable{};
        }
    }

    // Checks and passes over any JSON value (of a key this reader does not use).
    void skipValue(int depth) {
        if (depth > maxDepth) {
            throw Unreadable{};
        }
        const int c = peek();
        switch (c) {
        case '"': {
            ++cur_;
            std::string ignored;
            readString(ignored);
            return;
        }
        case 't':
            expectWord("true");
            return;
        case 'f':
            expectWord("false");
            return;
        case 'n':
            expectWord("null");
            return;
        case '[':
        case '{': {
            ++cur_;
            const char close = c == '[' ? ']' : '}';
            skipSpace();
            if (peek() == close) {
                ++cur_;
                return;
            }
            for (;;) {
                skipSpace();
                if (close == '}') {
                    expect('"');
                    std::string ignored;
                    readString(ignored);
                    skipSpace();
                    expect(':');
                    skipSpace();
                }
                skipValue(depth + 1);
                skipSpace();
                const int after = next();
                if (after == close) {
                    return;
                }
                if (after != ',') {
                    throw Unreadable{};
                }
            }
        }
        default:
            if (c == '-' || isDigit(static_cast<char>(c))) {
                skipNumber();
                return;
            }
            throw Unreadable{};
        }
    }

    // The entries with each key's last occurrence only, in file order.
    static std::shared_ptr<const Storage> withoutOverwritten(const Storage& all) {
        auto kept = std::make_shared<Storage>();
        for (std::size_t i = 0; i < all.count(); ++i) {
            if (all.positions.at(all.keys[i]) == i) {
                kept->add(all.keys[i], all.hashes[i], all.vector(i), all.norms[i]);
            }
        }
        kept->indexKeys();
        return kept;
    }

    SafeFile::ReadHandle handle_;
    std::uint64_t limit_;
    Listener listener_;
    std::uint64_t fileSize_ = 0;
    std::uint64_t total_ = 0;
    bool finished_ = false;
    Converter* converter_ = nullptr; // during read()
    const char* cur_ = nullptr;
    char* end_ = nullptr;
    char* batchEnd_ = nullptr;
    std::size_t storageCapacity_ = 0;
    std::size_t assigned_ = 0;
};

// ---- Similarity ----

// Dot products of the query with `Rows` vectors of its length, each summed in index order in 64-bit.
// The rows go through the loop side by side, so that the additions of one row do not wait on each
// other; kept out of line so that the sums stay in registers.
template <std::size_t Rows>
[[gnu::noinline]] void dotProducts(const double* query, const float* const* rows, std::size_t length, double* out) {
    double sums[Rows] = {};
    std::size_t j = 0;
#if defined(__SSE2__)
    if constexpr (Rows == 8) {
        // Four elements of each row per load, turned so that one register holds element j of four
        // rows; each row's sum still takes its products in index order.
        __m128d s01 = _mm_setzero_pd();
        __m128d s23 = _mm_setzero_pd();
        __m128d s45 = _mm_setzero_pd();
        __m128d s67 = _mm_setzero_pd();
        for (; j + 4 <= length; j += 4) {
            __m128 a0 = _mm_loadu_ps(rows[0] + j);
            __m128 a1 = _mm_loadu_ps(rows[1] + j);
            __m128 a2 = _mm_loadu_ps(rows[2] + j);
            __m128 a3 = _mm_loadu_ps(rows[3] + j);
            __m128 b0 = _mm_loadu_ps(rows[4] + j);
            __m128 b1 = _mm_loadu_ps(rows[5] + j);
            __m128 b2 = _mm_loadu_ps(rows[6] + j);
            __m128 b3 = _mm_loadu_ps(rows[7] + j);
            _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
            _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
            const __m128 a[4] = {a0, a1, a2, a3};
            const __m128 b[4] = {b0, b1, b2, b3};
            for (std::size_t t = 0; t < 4; ++t) {
                const __m128d x = _mm_set1_pd(query[j + t]);
                s01 = _mm_add_pd(s01, _mm_mul_pd(x, _mm_cvtps_pd(a[t])));
                s23 = _mm_add_pd(s23, _mm_mul_pd(x, _mm_cvtps_pd(_mm_movehl_ps(a[t], a[t]))));
                s45 = _mm_add_pd(s45, _mm_mul_pd(x, _mm_cvtps_pd(b[t])));
                s67 = _mm_add_pd(s67, _mm_mul_pd(x, _mm_cvtps_pd(_mm_movehl_ps(b[t], b[t]))));
            }
        }
        _mm_storeu_pd(sums, s01);
        _mm_storeu_pd(sums + 2, s23);
        _mm_storeu_pd(sums + 4, s45);
        _mm_storeu_pd(sums + 6, s67);
    }
#endif
    for (; j < length; ++j) {
        const double x = query[j];
        for (std::size_t k = 0; k < Rows; ++k) {
            sums[k] += x * static_cast<double>(rows[k][j]);
        }
    }
    for (std::size_t k = 0; k < Rows; ++k) {
        out[k] = sums[k];
    }
}

// Cosine similarities of a query with all entries, each equal to EmbeddingMath::cosine: the query's
// norm once, each entry's stored norm, and the dot product summed in index order.
template <class Sink>
void forEachSimilarity(const Storage& storage, const std::vector<float>& query, Sink&& sink) {
    constexpr std::size_t group = 8;
    const std::size_t n = query.size();
    const std::vector<double> wide(query.begin(), query.end());
    const double queryNorm = EmbeddingMath::norm(query);
    const float* base = storage.floats.data();
    const std::size_t count = storage.count();
    const float* rows[group];
    std::size_t positions[group];
    double dots[group];
    std::size_t waiting = 0;
    const auto flush = [&](std::size_t rowCount) {
        if (rowCount == group) {
            dotProducts<group>(wide.data(), rows, n, dots);
        } else {
            for (std::size_t k = 0; k < rowCount; ++k) {
                dotProducts<1>(wide.data(), rows + k, n, dots + k);
            }
        }
        for (std::size_t k = 0; k < rowCount; ++k) {
            const double norms = queryNorm * storage.norms[positions[k]];
            sink(positions[k], norms > 1e-12 ? dots[k] / norms : 0.0);
        }
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (n == 0 || storage.lengths[i] != n) {
            sink(i, 0.0);
            continue;
        }
        rows[waiting] = base + storage.offsets[i];
        positions[waiting] = i;
        if (++waiting == group) {
            flush(group);
            waiting = 0;
        }
    }
    flush(waiting);
}

// The folder path made absolute, dot and dot-dot components resolved, without a trailing "/".
fs::path standardized(const fs::path& folder) {
    fs::path out = fs::absolute(folder).lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) {
        out = out.parent_path();
    }
    return out;
}

// The part of an entry key before the file name: "" for the library folder itself, else the
// folder's path relative to the library folder followed by "/".
std::string keyPrefix(const fs::path& sidecarFolder, const fs::path& library) {
    const fs::path relative = standardized(sidecarFolder).lexically_relative(library);
    if (relative.empty() || relative == ".") {
        return {};
    }
    return relative.generic_string() + "/";
}

// Whether a clip gets an entry: not when its recorded file name holds a "/", since its key could then
// be the key of a clip in a subfolder.
bool getsEntry(const LoadedSidecar& sidecar) { return sidecar.result().source.filename.find('/') == std::string::npos; }

// Entry keys of many sidecars, computing each folder's prefix once. The sidecars must outlive it.
class KeyMaker {
public:
    explicit KeyMaker(const fs::path& library) : library_(standardized(library)) {}

    // The key, valid until the next call.
    std::string_view key(const LoadedSidecar& sidecar) {
        const std::string& path = sidecar.sidecarURL.native();
        const std::size_t slash = path.rfind('/');
        const std::string_view folder = slash == std::string::npos
                                            ? std::string_view()
                                            : std::string_view(path).substr(0, std::max<std::size_t>(slash, 1));
        auto it = prefixes_.find(folder);
        if (it == prefixes_.end()) {
            it = prefixes_.emplace(folder, keyPrefix(fs::path(folder), library_)).first;
        }
        key_.assign(it->second);
        key_.append(sidecar.result().source.filename);
        return key_;
    }

private:
    fs::path library_;
    std::unordered_map<std::string_view, std::string> prefixes_;
    std::string key_;
};

} // namespace

SemanticIndex::SemanticIndex(std::string model, fs::path cacheURL, fs::path libraryFolder, std::int64_t cacheByteLimit)
    : model_(std::move(model)), cacheURL_(std::move(cacheURL)), libraryFolder_(std::move(libraryFolder)),
      cacheByteLimit_(cacheByteLimit), storage_(emptyStorage()) {}

SemanticIndex::~SemanticIndex() = default;

std::shared_ptr<const SemanticIndex::Storage> SemanticIndex::snapshot() const {
    std::lock_guard lock(mutex_);
    return storage_;
}

std::vector<SemanticIndex::Entry> SemanticIndex::entries() const {
    const std::shared_ptr<const Storage> storage = snapshot();
    std::vector<Entry> out;
    out.reserve(storage->count());
    for (const std::size_t i : orderByKey(storage->keys)) {
        const std::span<const float> values = storage->vector(i);
        out.push_back(Entry{storage->keys[i], storage->hashes[i], std::vector<float>(values.begin(), values.end())});
    }
    return out;
}

bool SemanticIndex::isEmpty() const { return snapshot()->count() == 0; }

void SemanticIndex::loadCache(std::stop_token stop, const CacheCheckpoint& onCheckpoint) {
    std::lock_guard lock(mutex_);
    // Dropped first: the old entries are never merged with the file, and the memory they hold is
    // free for the new ones.
    storage_ = emptyStorage();
    try {
        std::shared_ptr<const Storage> loaded =
            CacheReader(cacheURL_, cacheByteLimit_, Listener{stop, &onCheckpoint}).read();
        // A stop that came after the reader's last look keeps nothing either.
        if (!stop.stop_requested()) {
            storage_ = std::move(loaded);
        }
    } catch (const Unreadable&) {
    } catch (const std::exception&) {
        // Open and read errors, and running out of memory, also leave the index empty.
    }
}

std::size_t SemanticIndex::build(const std::vector<LoadedSidecar>& sidecars, const TextEmbedder& embedder,
                                 const Progress& progress, std::stop_token stop) {
    struct Clip {
        std::string key;
        std::string hash;
        std::string document;
    };
    std::vector<Clip> clips;
    clips.reserve(sidecars.size());
    KeyMaker keys(libraryFolder_);
    for (const LoadedSidecar& sidecar : sidecars) {
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        if (!getsEntry(sidecar)) {
            continue;
        }
        std::string document = CompositeDocument::make(sidecar.result());
        std::string hash = contentHash(model_, document);
        clips.push_back(Clip{std::string(keys.key(sidecar)), std::move(hash), std::move(document)});
    }

    // Reused entries are placed while scanning and new vectors after it, so for one key a new
    // vector always wins over a reused one, and among new ones the later wins.
    const std::shared_ptr<const Storage> old = snapshot();
    struct Slot {
        bool isNew = false;
        std::size_t index = 0; // into `old` for a reused entry, into `pending` for a new one
    };
    std::unordered_map<std::string, Slot> slots;
    std::vector<std::size_t> pending; // indices into `clips`
    for (std::size_t c = 0; c < clips.size(); ++c) {
        const std::optional<std::size_t> existing = old->find(clips[c].key);
        if (existing && old->hashes[*existing] == clips[c].hash) {
            slots[clips[c].key] = Slot{false, *existing};
        } else {
            pending.push_back(c);
        }
    }

    // The documents go to the embedder a batch at a time, so that progress shows during a first build
    // of a large folder and a stop request ends it between batches.
    std::vector<std::vector<float>> vectors;
    vectors.reserve(pending.size());
    for (std::size_t first = 0; first < pending.size(); first += embeddingBatchSize) {
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        const std::size_t last = std::min(pending.size(), first + embeddingBatchSize);
        std::vector<std::string> documents;
        documents.reserve(last - first);
        for (std::size_t p = first; p < last; ++p) {
            documents.push_back(std::move(clips[pending[p]].document));
        }
        std::vector<std::vector<float>> batch = embedder.embed(documents, stop);
        if (stop.stop_requested()) {
            throw CancellationError();
        }
        if (batch.size() != documents.size()) {
            throw KLError::providerDecodeFailure("embedder returned " + std::to_string(vectors.size() + batch.size()) +
                                                 " vectors for " + std::to_string(pending.size()) + " documents");
        }
        for (std::vector<float>& vector : batch) {
            vectors.push_back(std::move(vector));
            if (progress) {
                progress(vectors.size(), pending.size());
            }
        }
    }
    for (std::size_t p = 0; p < pending.size(); ++p) {
        slots[clips[pending[p]].key] = Slot{true, p};
    }

    std::vector<std::string> newKeys;
    newKeys.reserve(slots.size());
    std::size_t floatCount = 0;
    for (const auto& [key, slot] : slots) {
        newKeys.push_back(key);
        floatCount += slot.isNew ? vectors[slot.index].size() : old->lengths[slot.index];
    }
    auto storage = std::make_shared<Storage>();
    storage->floats.reserve(floatCount);
    for (const std::size_t k : orderByKey(newKeys)) {
        const Slot& slot = slots.at(newKeys[k]);
        if (slot.isNew) {
            const std::vector<float>& values = vectors[slot.index];
            storage->add(newKeys[k], clips[pending[slot.index]].hash, values, EmbeddingMath::norm(values));
        } else {
            storage->add(newKeys[k], old->hashes[slot.index], old->vector(slot.index), old->norms[slot.index]);
        }
    }
    storage->indexKeys();
    commit(std::move(storage));
    return pending.size();
}

void SemanticIndex::commit(std::shared_ptr<const Storage> storage) {
    // Encoded before taking the lock; a refused value still leaves the new entries in memory.
    std::optional<std::string> bytes;
    std::exception_ptr encodingError;
    try {
        bytes = encodeCache(*storage);
    } catch (const json::EncodeError&) {
        encodingError = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    storage_ = std::move(storage);
    if (encodingError) {
        std::rethrow_exception(encodingError);
    }
    const fs::path folder = cacheURL_.parent_path();
    std::error_code error;
    if (!folder.empty() && !fs::exists(fs::symlink_status(folder, error))) {
        fs::create_directories(folder, error);
        if (error) {
            throw PlatformError(folder.string() + ": " + error.message());
        }
    }
    writeFileAtomically(cacheURL_, *bytes);
}

std::vector<std::pair<std::string, double>> SemanticIndex::similarities(const std::vector<float>& query) const {
    const std::shared_ptr<const Storage> storage = snapshot();
    std::vector<std::pair<std::string, double>> out;
    out.reserve(storage->count());
    forEachSimilarity(*storage, query,
                      [&](std::size_t i, double similarity) { out.emplace_back(storage->keys[i], similarity); });
    return out;
}

std::vector<SemanticMatch> SemanticIndex::similarities(const std::vector<float>& query,
                                                       const std::vector<LoadedSidecar>& sidecars) const {
    const std::shared_ptr<const Storage> storage = snapshot();
    if (storage->count() == 0 || sidecars.empty()) {
        return {};
    }
    // Which entry each sidecar takes: its own key first; else the bare file name of an older
    // cache, when no given clip has that name as its own key.
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> entryOf(sidecars.size(), none);
    KeyMaker keys(libraryFolder_);
    bool missed = false;
    for (std::size_t s = 0; s < sidecars.size(); ++s) {
        if (!getsEntry(sidecars[s])) {
            continue;
        }
        if (const std::optional<std::size_t> entry = storage->find(keys.key(sidecars[s]))) {
            entryOf[s] = *entry;
        } else {
            missed = true;
        }
    }
    if (missed) {
        std::unordered_set<std::string> givenKeys;
        for (const LoadedSidecar& sidecar : sidecars) {
            if (getsEntry(sidecar)) {
                givenKeys.emplace(keys.key(sidecar));
            }
        }
        for (std::size_t s = 0; s < sidecars.size(); ++s) {
            const std::string bare(sidecars[s].result().source.filename);
            if (entryOf[s] == none && getsEntry(sidecars[s]) && !givenKeys.contains(bare)) {
                entryOf[s] = storage->find(bare).value_or(none);
            }
        }
    }

    std::vector<double> similarity(storage->count(), 0.0);
    forEachSimilarity(*storage, query, [&](std::size_t i, double value) { similarity[i] = value; });
    std::vector<SemanticMatch> out;
    out.reserve(sidecars.size());
    for (std::size_t s = 0; s < sidecars.size(); ++s) {
        if (entryOf[s] != none) {
            out.push_back(SemanticMatch{sidecars[s].sidecarURL, similarity[entryOf[s]]});
        }
    }
    return out;
}

std::optional<std::string> SemanticIndex::entryKey(const LoadedSidecar& sidecar) const {
    if (!getsEntry(sidecar)) {
        return std::nullopt;
    }
    return std::string(KeyMaker(libraryFolder_).key(sidecar));
}

fs::path SemanticIndex::cacheURL(const fs::path& forLibrary, std::string_view model, const fs::path& in) {
    const std::string path = standardized(forLibrary).string();
    const std::array<unsigned char, 32> digest = sha256(path);
    return in / (hexDigits(digest.data(), 4) + "-" + modelSlug(model) + ".json");
}

std::string SemanticIndex::modelSlug(std::string_view model) {
    std::string slug;
    for (const std::string& character : text::graphemes(text::lowercased(model))) {
        const UChar32 first = icu::UnicodeString::fromUTF8(character).char32At(0);
        const bool letter = first >= 0 && u_hasBinaryProperty(first, UCHAR_ALPHABETIC);
        const bool number = first >= 0 && u_getIntPropertyValue(first, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
        slug += (letter || number) ? character : std::string("-");
    }
    return slug;
}

std::string SemanticIndex::contentHash(std::string_view model, std::string_view document) {
    std::string bytes;
    bytes.reserve(model.size() + 1 + document.size());
    bytes.append(model);
    bytes += '\0';
    bytes.append(document);
    const std::array<unsigned char, 32> digest = sha256(bytes);
    return hexDigits(digest.data(), digest.size());
}

} // namespace kl
