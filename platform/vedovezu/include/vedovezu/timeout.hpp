#pragma once

// Timeouts from Python: a datetime.timedelta, or a float counting seconds.
//
// An int is refused (TypeError): a bare number of unknown unit is more
// often a mistake than a timeout. The value is truncated toward zero to
// whole milliseconds. NaN is refused (ValueError); infinities and values
// beyond the range of std::chrono::milliseconds saturate to its max() (no
// limit) or min().
//
// Including this header also makes pybind11 convert every
// std::chrono::milliseconds argument by these rules (and results into a
// datetime.timedelta). Include it in every source of a module that converts
// milliseconds, before the first such conversion, and never together with
// another caster for the same type.

#include <vedovezu/bindings.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace orv::zeb::bindings {

namespace detail {

/// The class datetime.timedelta; imported once and kept for the life of the
/// process (a static Python reference would be released after the
/// interpreter is gone). Call with the interpreter lock held.
inline PyObject* timedeltaType() {
    static PyObject* type = [] {
        pybind11::object datetime = pybind11::module_::import("datetime");
        return pybind11::object(datetime.attr("timedelta")).release().ptr();
    }();
    return type;
}

inline std::chrono::milliseconds saturatedMilliseconds(__int128 count) {
    using rep = std::chrono::milliseconds::rep;
    if (count > static_cast<__int128>(std::numeric_limits<rep>::max())) return std::chrono::milliseconds::max();
    if (count < static_cast<__int128>(std::numeric_limits<rep>::min())) return std::chrono::milliseconds::min();
    return std::chrono::milliseconds(static_cast<rep>(count));
}

}  // namespace detail

/// True when `value` is a datetime.timedelta or a float, the two forms of a
/// timeout. Call with the interpreter lock held.
inline bool isTimeout(pybind11::handle value) {
    if (!value) return false;
    if (PyFloat_Check(value.ptr())) return true;
    int const isDelta = PyObject_IsInstance(value.ptr(), detail::timedeltaType());
    if (isDelta < 0) throw pybind11::error_already_set();
    return isDelta == 1;
}

/// Converts a timeout (see the top of this header). Throws
/// pybind11::type_error for anything but a timedelta or a float and
/// pybind11::value_error for NaN. Call with the interpreter lock held.
inline std::chrono::milliseconds timeoutFromPython(pybind11::handle value) {
    namespace py = pybind11;
    if (value && PyFloat_Check(value.ptr())) {
        double const seconds = PyFloat_AS_DOUBLE(value.ptr());
        if (std::isnan(seconds)) throw py::value_error("timeout is NaN");
        double const millis = std::trunc(seconds * 1000.0);
        // 2^63 is the first double beyond the range of a 64-bit count.
        constexpr double limit = 9223372036854775808.0;
        if (millis >= limit) return std::chrono::milliseconds::max();
        if (millis <= -limit) return std::chrono::milliseconds::min();
        return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(millis));
    }
    if (!isTimeout(value)) {
        std::string const type = value ? std::string(Py_TYPE(value.ptr())->tp_name) : std::string("nothing");
        throw py::type_error("a timeout is a datetime.timedelta or a float (seconds), not " + type);
    }
    // timedelta keeps days (any sign), seconds in [0, 86400) and
    // microseconds in [0, 1000000); the sum in microseconds can exceed 64 bits.
    auto const part = [&](char const* name) {
        return static_cast<__int128>(value.attr(name).cast<long long>());
    };
    __int128 const micros = part("days") * 86400 * 1000000 + part("seconds") * 1000000 + part("microseconds");
    return detail::saturatedMilliseconds(micros / 1000);  // division truncates toward zero
}

/// A timeout as Python shows it: a datetime.timedelta. Call with the
/// interpreter lock held.
inline pybind11::object timeoutToPython(std::chrono::milliseconds timeout) {
    namespace py = pybind11;
    long long const count = timeout.count();
    long long const perDay = 86400LL * 1000;
    long long days = count / perDay;
    long long rest = count % perDay;
    if (rest < 0) {
        rest += perDay;
        --days;
    }
    py::handle type(detail::timedeltaType());
    return type(py::arg("days") = days, py::arg("seconds") = rest / 1000,
                py::arg("microseconds") = (rest % 1000) * 1000);
}

}  // namespace orv::zeb::bindings

namespace pybind11::detail {

template <>
class type_caster<std::chrono::milliseconds> {
public:
    PYBIND11_TYPE_CASTER(std::chrono::milliseconds, const_name("datetime.timedelta"));

    bool load(handle src, bool /*convert*/) {
        // Anything but the two timeout forms does not match, so pybind11
        // reports a TypeError; a NaN float matches and is refused here.
        if (!orv::zeb::bindings::isTimeout(src)) return false;
        value = orv::zeb::bindings::timeoutFromPython(src);
        return true;
    }

    static handle cast(std::chrono::milliseconds const& src, return_value_policy, handle) {
        return orv::zeb::bindings::timeoutToPython(src).release();
    }
};

}  // namespace pybind11::detail
