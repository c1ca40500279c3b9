#pragma once

#include <cstdint>

#include <open62541/types.h>
#include <open62541/types_generated.h>

#include <zeb/export.hpp>

namespace orv::zeb::opcua::detail {

/// An OPC UA date and time (100 ns ticks since 1601) plus picoseconds, as
/// seconds since the Unix epoch.
ZEB_API double unixTimestamp(UA_DateTime dateTime, std::uint16_t picoseconds);

/// The newest data time stamp among the results of a read, in seconds since
/// the Unix epoch: a result's source time stamp, or its server time stamp
/// when it has no source time stamp; 0.0 when no result has either.
ZEB_API double maxDataTimestamp(UA_ReadResponse const* response);

}  // namespace orv::zeb::opcua::detail

namespace orv::zeb::opcua::detail::binding {

/// Returns only when `value` holds data of `type`: a scalar, or an array
/// (an empty array included) whose data is there. Otherwise throws
/// std::invalid_argument naming `field`, the expected and the actual type.
/// A variant without any data (no type, or a null data pointer) is refused.
/// Callers that read one element must themselves refuse an empty array.
ZEB_API void EnsureCorrectType(char const* field, UA_Variant const& value, UA_DataType const* type);

}  // namespace orv::zeb::opcua::detail::binding
