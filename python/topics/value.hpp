#pragma once

// The value members of a data class: getValue0 and setValue0 of every
// structure, swapValue0 of the numeric arrays, getValue0Shape of the arrays.
//
// Values cross as the package class's own types, so pybind11's casters of
// those types decide what is accepted: integers refuse floats and values out
// of the native range (no wrap, no saturation), bool takes None as False,
// strings take str (as UTF-8), bytes and bytearray, the string list any
// sequence but str and bytes, and numeric arrays only the shared-vector class
// of their element type, whose handle is shared, never copied.

#include <vedovezu/bindings.hpp>

#include <pybind11/stl.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <tavrin/m2Types/Value0Sizes.hpp>

namespace m2tavrin {

/// The type of value0 as the package class hands it out.
template <class T>
using Value0 = decltype(std::declval<T const&>().getValue0());

template <class T, class = void>
struct IsNumericArray : std::false_type {};
template <class T>
struct IsNumericArray<T, std::void_t<decltype(std::declval<T&>().swapValue0(std::declval<Value0<T>&>()))>>
    : std::true_type {};

template <class T>
constexpr bool isArray = IsNumericArray<T>::value || std::is_same_v<Value0<T>, std::vector<std::string>>;

/// A double as single precision, rounded to nearest: magnitudes beyond the
/// largest float become infinities, as IEEE arithmetic rounds them, without
/// leaving that to an out-of-range conversion.
inline float roundToFloat(double value) {
    // Half an ulp above FLT_MAX: from there on the nearest float is infinity.
    constexpr double overflow = static_cast<double>(FLT_MAX) + 0x1p103;
    if (std::isfinite(value) && std::fabs(value) >= overflow) {
        return value > 0 ? HUGE_VALF : -HUGE_VALF;
    }
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(FLT_MAX)) {
        return value > 0 ? FLT_MAX : -FLT_MAX;
    }
    return static_cast<float>(value);
}

/// getValue0, setValue0, swapValue0 (numeric arrays) and getValue0Shape
/// (arrays), in this order.
template <class T, class Class>
void addValueMembers(Class& cls) {
    using V = Value0<T>;
    cls.def(
        "getValue0", [](T& self) { return self.getValue0(); }, "Return value0");
    if constexpr (std::is_same_v<V, float>) {
        // Taken as a double and rounded here: the result is the nearest
        // float, infinity beyond the float range.
        cls.def(
            "setValue0", [](T& self, double value) { self.setValue0(roundToFloat(value)); }, "Set value0");
    } else if constexpr (std::is_class_v<V>) {
        cls.def(
            "setValue0", [](T& self, V const& value) { self.setValue0(value); }, "Set value0");
    } else {
        cls.def(
            "setValue0", [](T& self, V value) { self.setValue0(value); }, "Set value0");
    }
    if constexpr (IsNumericArray<T>::value) {
        cls.def(
            "swapValue0", [](T& self, V& value) { self.swapValue0(value); }, "Swap value0");
    }
    if constexpr (isArray<T>) {
        cls.def_static(
            "getValue0Shape", []() { return std::tuple<int>(Value0Size<T>::value); },
            "Return dimensions of the array");
    }
}

}  // namespace m2tavrin
