#pragma once

// The check that a value of a package class is of the structure's own data
// class, and the hash and equality of the instance map built on it.

#include <cstddef>
#include <memory>

#include <zeb/exceptions.hpp>

namespace orv::zeb::ps::queue::detail {

/// `value` as the structure's data class ST; a value of another class is
/// refused with IllegalStateException.
template <class T, class ST>
ST const& obtainImpl(T const& value) {
    if (auto const* impl = dynamic_cast<ST const*>(&value)) return *impl;
    throw IllegalStateException("data type for instance or value is incorrect. Not a Zeb supported type");
}

/// Every key hashes alike, so that instances are told apart by their
/// keyEquals alone; a key of a foreign class is refused.
template <class T, class ST>
struct STHash {
    std::size_t operator()(std::unique_ptr<T> const& key) const {
        obtainImpl<T, ST>(*key);
        return 0;
    }
};

template <class T, class ST>
struct STEqual {
    bool operator()(std::unique_ptr<T> const& a, std::unique_ptr<T> const& b) const {
        return obtainImpl<T, ST>(*a).keyEquals(obtainImpl<T, ST>(*b));
    }
};

}  // namespace orv::zeb::ps::queue::detail
