#pragma once

#include <memory>

#include <zeb/export.hpp>

namespace orv::zeb::opcua::detail::binding {

/// For a package data class T: makes its OPC UA implementation and tells it
/// apart from other implementations. Specialised for every structure.
template <class T>
struct ZebOpcUaTraits;

}  // namespace orv::zeb::opcua::detail::binding
