#pragma once

// Timeouts from scripts: a `datetime.timedelta` or a float number of seconds,
// cut toward zero to whole milliseconds. An int is not a timeout (it matches
// no signature), NaN is refused with ValueError, and values beyond what
// milliseconds can hold, infinities included, become the largest or smallest
// count, which the middleware treats as no limit or as a deadline long past.
//
// Every Tavrin source that converts a std::chrono::milliseconds includes this
// header before anything instantiates a caster for it, so that the whole
// module uses this one conversion (never pybind11/chrono.h's).

#include <vedovezu/bindings.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include <datetime.h>

namespace m2tavrin {

/// Milliseconds for a float number of seconds; NaN has no meaning here and is
/// the caller's to refuse.
inline std::chrono::milliseconds millisecondsFromSeconds(double seconds) {
    using Rep = std::chrono::milliseconds::rep;
    double const ms = std::trunc(seconds * 1000.0);
    // 2^63 as a double: every double at or above it is out of range.
    constexpr double limit = 9223372036854775808.0;
    if (ms >= limit) return std::chrono::milliseconds::max();
    if (ms < -limit) return std::chrono::milliseconds::min();
    return std::chrono::milliseconds(static_cast<Rep>(ms));
}

/// Milliseconds of a timedelta given as its three fields; a timedelta always
/// fits, only its microseconds may not.
inline std::chrono::milliseconds millisecondsFromTimedelta(long long days, long long seconds,
                                                           long long microseconds) {
    __int128 const total = (static_cast<__int128>(days) * 86400 + seconds) * 1000000 + microseconds;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(total / 1000));
}

}  // namespace m2tavrin

namespace pybind11::detail {

template <>
class type_caster<std::chrono::milliseconds> {
public:
    PYBIND11_TYPE_CASTER(std::chrono::milliseconds, const_name("datetime.timedelta"));

    bool load(handle src, bool) {
        if (!src) return false;
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
            if (!PyDateTimeAPI) throw error_already_set();
        }
        if (PyDelta_Check(src.ptr())) {
            value = m2tavrin::millisecondsFromTimedelta(PyDateTime_DELTA_GET_DAYS(src.ptr()),
                                                        PyDateTime_DELTA_GET_SECONDS(src.ptr()),
                                                        PyDateTime_DELTA_GET_MICROSECONDS(src.ptr()));
            return true;
        }
        if (PyFloat_Check(src.ptr())) {
            double const seconds = PyFloat_AS_DOUBLE(src.ptr());
            if (std::isnan(seconds)) throw value_error("timeout is NaN");
            value = m2tavrin::millisecondsFromSeconds(seconds);
            return true;
        }
        return false;
    }

    static handle cast(std::chrono::milliseconds const& src, return_value_policy, handle) {
        if (!PyDateTimeAPI) {
            PyDateTime_IMPORT;
            if (!PyDateTimeAPI) throw error_already_set();
        }
        auto const count = src.count();
        long long days = count / 86400000;
        long long rest = count % 86400000;
        if (rest < 0) {
            rest += 86400000;
            --days;
        }
        // timedelta's own range, about 2.7 million years each way.
        constexpr long long maxDays = 999999999;
        if (days > maxDays) return PyDelta_FromDSU(static_cast<int>(maxDays), 86399, 999999);
        if (days < -maxDays) return PyDelta_FromDSU(static_cast<int>(-maxDays), 0, 0);
        return PyDelta_FromDSU(static_cast<int>(days), static_cast<int>(rest / 1000),
                               static_cast<int>(rest % 1000) * 1000);
    }
};

}  // namespace pybind11::detail
