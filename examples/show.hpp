#pragma once

// A member value as the examples print it: numbers and strings as they are,
// arrays as their first elements and their length.

#include <cstddef>
#include <sstream>
#include <string>
#include <type_traits>

template <class V>
std::string show(V const& v, std::size_t elements = 3) {
    std::ostringstream out;
    if constexpr (std::is_same_v<V, bool>) {
        out << (v ? "true" : "false");
    } else if constexpr (std::is_arithmetic_v<V>) {
        out << +v;
    } else if constexpr (std::is_same_v<V, std::string>) {
        out << '"' << v << '"';
    } else {
        out << '[';
        std::size_t i = 0;
        for (auto const& e : v) {
            if (i == elements) {
                out << ", ...";
                break;
            }
            if (i++) out << ", ";
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, std::string>) {
                out << '"' << e << '"';
            } else {
                out << +e;
            }
        }
        out << "] (" << v.size() << ')';
    }
    return out.str();
}
