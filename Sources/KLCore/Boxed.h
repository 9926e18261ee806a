/*
 * Gives each value a heap block of its own that starts with the memory resource it came from, and
 * builds an optional and a list on such blocks. makeBox writes the header and the value; BoxFreer
 * later finds the header by stepping back from the value, so a box can be freed under any current
 * resource. In Boxed a null pointer means absent, in BoxedList it stands for an element equal to a
 * default-made T. A resource must outlive the boxes taken from it, also those since moved
 * elsewhere.
 */
#pragma once

#include "KLCore/RecordMemory.h"

#include <compare>
#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

// Values kept on their own so that what is absent or empty costs one pointer. A description may list
// thousands of shots and people of which the file says next to nothing; held inline, each would
// cost the size of every field it could have. A boxed value takes its memory where the records made
// on its thread take theirs (currentRecordResource), and remembers it beside the value.
namespace kl {

namespace detail {

// Aligned to the strictest fundamental type, so a T of ordinary alignment can follow the header
// directly.
struct alignas(std::max_align_t) BoxHeader {
    std::pmr::memory_resource* resource;
};

template <class T>
constexpr std::size_t boxAlignment = alignof(T) > alignof(BoxHeader) ? alignof(T) : alignof(BoxHeader);
// The header's size rounded up to the block's alignment, so that the value after it is aligned
// too. With a 16-byte header, a T aligned to 8 starts at byte 16, and one aligned to 32 at (16 +
// 31) / 32 * 32 = 32.
template <class T>
constexpr std::size_t boxHeaderBytes = (sizeof(BoxHeader) + boxAlignment<T> - 1) / boxAlignment<T> * boxAlignment<T>;

template <class T>
struct BoxFreer {
    // Undoes makeBox: the offset, size and alignment here must stay the same as there. The
    // resource is read from the header first, because the header goes with the block.
    void operator()(T* value) const noexcept {
        std::byte* block = reinterpret_cast<std::byte*>(value) - boxHeaderBytes<T>;
        std::pmr::memory_resource* resource = std::launder(reinterpret_cast<BoxHeader*>(block))->resource;
        value->~T();
        resource->deallocate(block, boxHeaderBytes<T> + sizeof(T), boxAlignment<T>);
    }
};

template <class T>
using BoxPointer = std::unique_ptr<T, BoxFreer<T>>;

template <class T, class... Args>
BoxPointer<T> makeBox(Args&&... args) {
    std::pmr::memory_resource* resource = currentRecordResource();
    auto* block = static_cast<std::byte*>(resource->allocate(boxHeaderBytes<T> + sizeof(T), boxAlignment<T>));
    ::new (static_cast<void*>(block)) BoxHeader{resource};
    // Until the pointer is made nothing owns the block, so a throwing constructor has to hand it
    // back here.
    try {
        return BoxPointer<T>(::new (static_cast<void*>(block + boxHeaderBytes<T>)) T(std::forward<Args>(args)...));
    } catch (...) {
        resource->deallocate(block, boxHeaderBytes<T> + sizeof(T), boxAlignment<T>);
        throw;
    }
}

} // namespace detail

template <class T>
class Boxed;

template <class T>
struct IsBoxed : std::false_type {};
template <class T>
struct IsBoxed<Boxed<T>> : std::true_type {};

// An optional value that takes one pointer when absent: a std::optional in all but its storage
// (copies are deep, comparisons and value_or behave the same).
template <class T>
class Boxed {
    // Keeps the value templates away from Boxed itself, nullopt and optional<T>. Without this,
    // copying a non-const Boxed could pick the template, a better match than the const reference
    // of the copy constructor.
    template <class U>
    static constexpr bool isValueArgument =
        !std::is_same_v<std::remove_cvref_t<U>, Boxed> && !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
        !std::is_same_v<std::remove_cvref_t<U>, std::optional<T>> && std::is_constructible_v<T, U&&>;

public:
    using value_type = T;

    Boxed() noexcept = default;
    Boxed(std::nullopt_t) noexcept {}
    template <class U = T>
        requires isValueArgument<U>
    Boxed(U&& value) : value_(detail::makeBox<T>(std::forward<U>(value))) {}
    Boxed(const std::optional<T>& value) : value_(value ? detail::makeBox<T>(*value) : nullptr) {}
    Boxed(std::optional<T>&& value) : value_(value ? detail::makeBox<T>(std::move(*value)) : nullptr) {}
    // The copy takes its memory from the resource current on this thread, not from the one the
    // source uses.
    Boxed(const Boxed& other) : value_(other.value_ ? detail::makeBox<T>(*other.value_) : nullptr) {}
    // Only the pointer moves: the value stays in the resource it was made in, and the source is
    // left empty, where a moved-from std::optional would still hold a value.
    Boxed(Boxed&&) noexcept = default;
    ~Boxed() = default;

    Boxed& operator=(const Boxed& other) {
        if (this != &other) {
            // The new box is made before the old one is freed, so a throwing copy leaves this
            // value as it was.
            value_ = other.value_ ? detail::makeBox<T>(*other.value_) : nullptr;
        }
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;
    Boxed& operator=(std::nullopt_t) noexcept {
        value_.reset();
        return *this;
    }
    template <class U = T>
        requires isValueArgument<U>
    Boxed& operator=(U&& value) {
        // A value already here is assigned in place and keeps its block and address; only an empty
        // box takes new memory.
        if (value_) {
            *value_ = std::forward<U>(value);
        } else {
            value_ = detail::makeBox<T>(std::forward<U>(value));
        }
        return *this;
    }
    // Goes through a temporary box, so unlike assigning a plain value it replaces the block:
    // references to the old value end here.
    Boxed& operator=(const std::optional<T>& value) { return *this = Boxed(value); }
    Boxed& operator=(std::optional<T>&& value) { return *this = Boxed(std::move(value)); }

    bool has_value() const noexcept { return value_ != nullptr; }
    explicit operator bool() const noexcept { return has_value(); }

    // The operators * and -> do not check: the box must hold a value. value() is the one that
    // throws.
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }

    T& value() & {
        check();
        return *value_;
    }
    const T& value() const& {
        check();
        return *value_;
    }
    template <class U>
    T value_or(U&& fallback) const {
        return value_ ? *value_ : static_cast<T>(std::forward<U>(fallback));
    }

    template <class... Args>
    T& emplace(Args&&... args) {
        // The new value is complete before the old one is freed, so the arguments may refer to the
        // old value, and a throwing constructor leaves it in place.
        value_ = detail::makeBox<T>(std::forward<Args>(args)...);
        return *value_;
    }
    void reset() noexcept { value_.reset(); }

    operator std::optional<T>() const { return value_ ? std::optional<T>(*value_) : std::nullopt; }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }
    friend bool operator==(const Boxed& a, std::nullopt_t) noexcept { return !a.has_value(); }
    friend bool operator==(const Boxed& a, const std::optional<T>& b) {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }
    // Comparison with a bare value: an empty box equals none, not even a default-made one.
    template <class U>
        requires(!IsBoxed<U>::value && isValueArgument<const U&> && requires(const T& t, const U& u) { t == u; })
    friend bool operator==(const Boxed& a, const U& b) {
        return a.has_value() && *a == b;
    }

private:
    void check() const {
        if (!value_) {
            throw std::bad_optional_access();
        }
    }

    detail::BoxPointer<T> value_;
};

// A list whose elements equal to a default-made T cost one pointer each, the others one pointer and
// their own storage. Reading an element gives a T as a std::vector would; an element reached for
// writing is made first.
template <class T>
class BoxedList {
    using Slots = RecordList<detail::BoxPointer<T>>;

    // The one value all null slots of this T read as. A default-made T may itself take record
    // memory, so it is made under the process heap: the resource current at the first call could
    // be gone while later lists still read this value.
    static const T& blank() {
        static const T value = [] {
            const RecordScope heap(std::pmr::new_delete_resource());
            return T{};
        }();
        return value;
    }
    // An element equal to blank() is stored as null, so T needs a default constructor and ==, and
    // the list does not tell an element left out from one added with default values.
    static detail::BoxPointer<T> box(const T& value) { return value == blank() ? nullptr : detail::makeBox<T>(value); }
    static detail::BoxPointer<T> box(T&& value) {
        return value == blank() ? nullptr : detail::makeBox<T>(std::move(value));
    }

    // Walks the slots but yields elements, so callers do not meet the null pointers.
    template <bool Writable>
    class Iterator {
        using Slot = std::conditional_t<Writable, typename Slots::iterator, typename Slots::const_iterator>;

    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Writable, T&, const T&>;
        using pointer = std::conditional_t<Writable, T*, const T*>;

        Iterator() = default;
        explicit Iterator(Slot slot) : slot_(slot) {}

        reference operator*() const {
            if constexpr (Writable) {
                // The caller may write through the reference, so a missing element must exist
                // first. Even a loop that only reads allocates here when the list is not const:
                // after resize(1000) it would make 1000 boxes. Read through a const list or
                // cbegin().
                if (!*slot_) {
                    *slot_ = detail::makeBox<T>();
                }
                return **slot_;
            } else {
                // Blank elements share one object, so their addresses are the same and do not
                // identify a position.
                return *slot_ ? **slot_ : blank();
            }
        }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return *(*this + n); }

        Iterator& operator++() {
            ++slot_;
            return *this;
        }
        Iterator operator++(int) { return Iterator(slot_++); }
        Iterator& operator--() {
            --slot_;
            return *this;
        }
        Iterator operator--(int) { return Iterator(slot_--); }
        Iterator& operator+=(difference_type n) {
            slot_ += n;
            return *this;
        }
        Iterator& operator-=(difference_type n) {
            slot_ -= n;
            return *this;
        }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) { return a.slot_ - b.slot_; }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.slot_ == b.slot_; }
        friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.slot_ <=> b.slot_; }

    private:
        Slot slot_{};
    };

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = Iterator<true>;
    using const_iterator = Iterator<false>;

    BoxedList() = default;
    BoxedList(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
    BoxedList(const std::vector<T>& values) { assign(values.begin(), values.end()); }
    BoxedList(std::vector<T>&& values) {
        slots_.reserve(values.size());
        for (T& value : values) {
            slots_.push_back(box(std::move(value)));
        }
    }
    // Null slots stay null without a comparison. An element that was boxed for writing stays boxed
    // in the copy, even if it equals blank().
    BoxedList(const BoxedList& other) {
        slots_.reserve(other.slots_.size());
        for (const auto& slot : other.slots_) {
            slots_.push_back(slot ? detail::makeBox<T>(*slot) : nullptr);
        }
    }
    BoxedList(BoxedList&&) noexcept = default;
    ~BoxedList() = default;
    BoxedList& operator=(const BoxedList& other) {
        if (this != &other) {
            *this = BoxedList(other);
        }
        return *this;
    }
    BoxedList& operator=(BoxedList&&) noexcept = default;

    std::size_t size() const noexcept { return slots_.size(); }
    bool empty() const noexcept { return slots_.empty(); }
    void reserve(std::size_t count) { slots_.reserve(count); }
    void clear() noexcept { slots_.clear(); }
    // Added slots are null, so growing makes no elements; they read as blank() until reached for
    // writing.
    void resize(std::size_t count) { slots_.resize(count); }
    void pop_back() { slots_.pop_back(); }
    void push_back(const T& value) { slots_.push_back(box(value)); }
    void push_back(T&& value) { slots_.push_back(box(std::move(value))); }
    template <class... Args>
    T& emplace_back(Args&&... args) {
        // Boxes the element even when it equals blank(), because the caller gets a reference to
        // write through.
        slots_.push_back(detail::makeBox<T>(std::forward<Args>(args)...));
        return *slots_.back();
    }

    const T& operator[](std::size_t i) const { return slots_[i] ? *slots_[i] : blank(); }
    // Goes through the writable iterator, which makes a missing element; the const overload above
    // allocates nothing. Neither checks the index.
    T& operator[](std::size_t i) { return begin()[static_cast<std::ptrdiff_t>(i)]; }
    const T& front() const { return (*this)[0]; }
    T& front() { return (*this)[0]; }
    // The list must not be empty: size() - 1 would wrap around to the largest index.
    const T& back() const { return (*this)[size() - 1]; }
    T& back() { return (*this)[size() - 1]; }

    iterator begin() { return iterator(slots_.begin()); }
    iterator end() { return iterator(slots_.end()); }
    const_iterator begin() const { return const_iterator(slots_.begin()); }
    const_iterator end() const { return const_iterator(slots_.end()); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }

    friend bool operator==(const BoxedList& a, const BoxedList& b) {
        if (a.size() != b.size()) {
            return false;
        }
        // Both lists are const here, so a null slot and a boxed default value compare equal and
        // nothing is made by comparing.
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!(a[i] == b[i])) {
                return false;
            }
        }
        return true;
    }

private:
    // Appends without clearing first, so it suits only the constructors, which start from an empty
    // list.
    template <class It>
    void assign(It first, It last) {
        slots_.reserve(static_cast<std::size_t>(std::distance(first, last)));
        for (; first != last; ++first) {
            slots_.push_back(box(*first));
        }
    }

    Slots slots_;
};

} // namespace kl
