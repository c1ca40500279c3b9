#pragma once

// A reference-counted array: one shared buffer, seen through an offset and an
// element count, with the capacity the buffer offers from that offset on.
//
// Copying a shared_vector shares the buffer; no element is copied. Two forms
// exist: shared_vector<E const> is the read-only form that values are passed
// around in, shared_vector<E> the writable form used while an array is built.
// freeze() turns a writable vector into a read-only one and refuses when the
// buffer has another owner (someone else could still write into it); thaw()
// turns a read-only vector into a writable one, copying the elements first
// when the buffer is shared, so that no other owner ever sees a change.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace orv::zeb {

template <class E>
class shared_vector;
template <class E>
shared_vector<E const> freeze(shared_vector<E>&& source);
template <class E>
shared_vector<E> thaw(shared_vector<E const>&& source);

namespace detail {

// What both forms share. E is the element type without const.
template <class E>
class shared_vector_base {
public:
    using size_type = std::size_t;

    // Both forms inherit these two: a new buffer holding a copy of the elements.
    shared_vector_base(std::initializer_list<E> values) { assignCopy(values.begin(), values.end(), values.size()); }
    template <class It, class = typename std::iterator_traits<It>::iterator_category>
    shared_vector_base(It first, It last) {
        assignCopy(first, last, static_cast<size_type>(std::distance(first, last)));
    }

    size_type size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    /// Elements the buffer holds from the offset on.
    size_type capacity() const noexcept { return capacity_; }
    size_type dataOffset() const noexcept { return offset_; }
    size_type dataCount() const noexcept { return count_; }
    size_type dataTotal() const noexcept { return capacity_; }

    /// True when this handle is the only owner of its buffer (or has none).
    bool unique() const noexcept { return !buffer_ || buffer_.use_count() == 1; }
    long use_count() const noexcept { return buffer_.use_count(); }

    /// Drops this handle's share of the buffer.
    void clear() noexcept {
        buffer_.reset();
        offset_ = count_ = capacity_ = 0;
    }

protected:
    shared_vector_base() noexcept = default;
    shared_vector_base(std::shared_ptr<E[]> buffer, size_type offset, size_type count,
                       size_type capacity) noexcept
        : buffer_(std::move(buffer)), offset_(offset), count_(count), capacity_(capacity) {}

    shared_vector_base(shared_vector_base const&) = default;
    shared_vector_base& operator=(shared_vector_base const&) = default;
    shared_vector_base(shared_vector_base&& other) noexcept { steal(other); }
    shared_vector_base& operator=(shared_vector_base&& other) noexcept {
        if (this != &other) {
            buffer_.reset();
            steal(other);
        }
        return *this;
    }

    E* raw() const noexcept { return buffer_ ? buffer_.get() + offset_ : nullptr; }

    void swapBase(shared_vector_base& other) noexcept {
        buffer_.swap(other.buffer_);
        std::swap(offset_, other.offset_);
        std::swap(count_, other.count_);
        std::swap(capacity_, other.capacity_);
    }

    // Elements are left default-initialised: callers write them right away.
    static std::shared_ptr<E[]> allocate(size_type n) {
        return std::shared_ptr<E[]>(new E[n]);
    }

    template <class It>
    void assignCopy(It first, It last, size_type n) {
        if (n == 0) {
            clear();
            return;
        }
        auto buffer = allocate(n);
        std::copy(first, last, buffer.get());
        buffer_ = std::move(buffer);
        offset_ = 0;
        count_ = capacity_ = n;
    }

    template <class F>
    friend class orv::zeb::shared_vector;
    template <class F>
    friend shared_vector<F const> orv::zeb::freeze(shared_vector<F>&&);
    template <class F>
    friend shared_vector<F> orv::zeb::thaw(shared_vector<F const>&&);

    std::shared_ptr<E[]> buffer_;
    size_type offset_ = 0;
    size_type count_ = 0;
    size_type capacity_ = 0;

private:
    void steal(shared_vector_base& other) noexcept {
        buffer_ = std::move(other.buffer_);
        offset_ = std::exchange(other.offset_, 0);
        count_ = std::exchange(other.count_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
};

}  // namespace detail

/// The writable form.
template <class E>
class shared_vector : public detail::shared_vector_base<E> {
    static_assert(!std::is_const_v<E>);
    using base = detail::shared_vector_base<E>;

public:
    using value_type = E;
    using size_type = std::size_t;
    using iterator = E*;
    using const_iterator = E const*;

    shared_vector() noexcept = default;

    /// n value-initialised elements.
    explicit shared_vector(size_type n) {
        if (n != 0) {
            this->buffer_ = std::shared_ptr<E[]>(new E[n]());
            this->count_ = this->capacity_ = n;
        }
    }
    shared_vector(size_type n, E const& value) {
        if (n != 0) {
            this->buffer_ = base::allocate(n);
            std::fill_n(this->buffer_.get(), n, value);
            this->count_ = this->capacity_ = n;
        }
    }
    /// Copies the given elements into a new buffer.
    using base::base;

    E* data() const noexcept { return this->raw(); }
    E& operator[](size_type i) const noexcept { return this->raw()[i]; }
    E* begin() const noexcept { return this->raw(); }
    E* end() const noexcept { return this->raw() + this->count_; }

    void swap(shared_vector& other) noexcept { this->swapBase(other); }

    /// Gives this handle a buffer of its own when it shares one, keeping
    /// offset 0 and the same capacity; other owners keep the old buffer.
    void make_unique() {
        if (this->unique()) return;
        auto buffer = base::allocate(this->capacity_);
        std::copy_n(this->raw(), this->count_, buffer.get());
        this->buffer_ = std::move(buffer);
        this->offset_ = 0;
    }

    /// Sets the element count to n. With a buffer of its own that holds n
    /// elements the count changes in place (offset and capacity stay);
    /// otherwise the elements move to a new buffer of max(capacity, n)
    /// elements at offset 0. Elements that become visible are
    /// value-initialised, earlier ones keep their values.
    void resize(size_type n) {
        size_type const old = this->count_;
        if (n == old) return;
        if (this->buffer_ && this->unique() && n <= this->capacity_) {
            if (n > old) std::fill(this->raw() + old, this->raw() + n, E());
            this->count_ = n;
            return;
        }
        size_type const capacity = std::max(this->capacity_, n);
        auto buffer = base::allocate(capacity);
        size_type const kept = std::min(old, n);
        std::copy_n(this->raw(), kept, buffer.get());
        std::fill(buffer.get() + kept, buffer.get() + n, E());
        this->buffer_ = std::move(buffer);
        this->offset_ = 0;
        this->count_ = n;
        this->capacity_ = capacity;
    }

    /// Makes room for n elements without changing the count.
    void reserve(size_type n) {
        if (n <= this->capacity_ && this->unique()) return;
        size_type const capacity = std::max(this->capacity_, n);
        auto buffer = base::allocate(capacity);
        std::copy_n(this->raw(), this->count_, buffer.get());
        this->buffer_ = std::move(buffer);
        this->offset_ = 0;
        this->capacity_ = capacity;
    }
};

/// The read-only form: values of structure members and method arguments.
template <class E>
class shared_vector<E const> : public detail::shared_vector_base<E> {
    using base = detail::shared_vector_base<E>;

public:
    using value_type = E;
    using size_type = std::size_t;
    using iterator = E const*;
    using const_iterator = E const*;

    shared_vector() noexcept = default;
    /// Copies the given elements into a new buffer.
    using base::base;

    E const* data() const noexcept { return this->raw(); }
    E const& operator[](size_type i) const noexcept { return this->raw()[i]; }
    E const* begin() const noexcept { return this->raw(); }
    E const* end() const noexcept { return this->raw() + this->count_; }

    void swap(shared_vector& other) noexcept { this->swapBase(other); }
};

/// Turns a writable vector into a read-only one. The buffer must have no
/// other owner; otherwise std::runtime_error is thrown and `source` is left
/// as it was. On success `source` is empty.
template <class E>
shared_vector<E const> freeze(shared_vector<E>&& source) {
    if (!source.unique()) throw std::runtime_error("Can't freeze non-unique vector");
    shared_vector<E const> result;
    static_cast<detail::shared_vector_base<E>&>(result) =
        std::move(static_cast<detail::shared_vector_base<E>&>(source));
    return result;
}

/// Turns a read-only vector into a writable one. When the buffer is shared,
/// the elements are first copied into a new buffer of the same capacity at
/// offset 0, so the other owners never see a change. `source` ends empty; if
/// the copy fails (std::bad_alloc), `source` is left as it was.
template <class E>
shared_vector<E> thaw(shared_vector<E const>&& source) {
    using base = detail::shared_vector_base<E>;
    shared_vector<E> result;
    base& from = source;
    base& to = result;
    if (!source.unique()) {
        auto buffer = base::allocate(source.capacity());
        std::copy_n(source.data(), source.size(), buffer.get());
        to = base(std::move(buffer), 0, source.size(), source.capacity());
        source.clear();
        return result;
    }
    to = std::move(from);
    return result;
}

template <class A, class B>
bool operator==(shared_vector<A> const& a, shared_vector<B> const& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
template <class A, class B>
bool operator!=(shared_vector<A> const& a, shared_vector<B> const& b) {
    return !(a == b);
}

template <class E>
void swap(shared_vector<E>& a, shared_vector<E>& b) noexcept {
    a.swap(b);
}

}  // namespace orv::zeb
