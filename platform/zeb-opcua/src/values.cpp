/*
 * Turns OPC UA DateTime values (100 ns ticks) into seconds since the Unix epoch as double, finds
 * the newest sample time in a read response, and checks a variant's type before its data is bound
 * to a field.
 */
#include <zeb/opcua/values.hpp>

#include <stdexcept>
#include <string>

namespace orv::zeb::opcua::detail {

double unixTimestamp(UA_DateTime dateTime, std::uint16_t picoseconds) {
    // Whole seconds and the rest apart, so that the sub-second part keeps its
    // precision.
    std::int64_t const ticks = dateTime - UA_DATETIME_UNIX_EPOCH;
    // C++ division truncates toward zero, so a negative remainder is folded back: ticks = -3 gives
    // seconds 0, rest -3, then rest 9999997 and seconds -1, i.e. -0.0000003 s.
    std::int64_t seconds = ticks / UA_DATETIME_SEC;
    std::int64_t rest = ticks % UA_DATETIME_SEC;
    if (rest < 0) {
        rest += UA_DATETIME_SEC;
        seconds -= 1;
    }
    return static_cast<double>(seconds) + static_cast<double>(rest) / UA_DATETIME_SEC + picoseconds * 1e-12;
}

// Uses each result's source timestamp, else its server timestamp, skipping results with neither;
// 0.0 when the response is null or no result has a time.
double maxDataTimestamp(UA_ReadResponse const* response) {
    double newest = 0.0;
    bool any = false;
    if (!response) return newest;
    for (std::size_t i = 0; i < response->resultsSize; ++i) {
        UA_DataValue const& v = response->results[i];
        double t;
        if (v.hasSourceTimestamp) {
            t = unixTimestamp(v.sourceTimestamp, v.hasSourcePicoseconds ? v.sourcePicoseconds : 0);
        } else if (v.hasServerTimestamp) {
            t = unixTimestamp(v.serverTimestamp, v.hasServerPicoseconds ? v.serverPicoseconds : 0);
        } else {
            continue;
        }
        // `any` lets the first time found replace 0.0 even when it lies before 1970.
        if (!any || t > newest) newest = t;
        any = true;
    }
    return newest;
}

}  // namespace orv::zeb::opcua::detail

namespace orv::zeb::opcua::detail::binding {

// Errors name `field`, or "value" when it is null.
void EnsureCorrectType(char const* field, UA_Variant const& value, UA_DataType const* type) {
    std::string const name = field ? field : "value";
    if (value.type == nullptr || value.data == nullptr)
        throw std::invalid_argument(name + ": no value, expected " + type->typeName);
    // Types match only when they are the same descriptor object, compared by pointer.
    if (value.type != type)
        throw std::invalid_argument(name + ": value of type " + value.type->typeName + ", expected " + type->typeName);
    if (value.arrayLength > 0 && value.data == UA_EMPTY_ARRAY_SENTINEL)
        throw std::invalid_argument(name + ": array of " + std::to_string(value.arrayLength) + " elements without data");
}

}  // namespace orv::zeb::opcua::detail::binding
