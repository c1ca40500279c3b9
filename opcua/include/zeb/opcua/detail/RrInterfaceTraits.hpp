#pragma once

#include <cstddef>

#include <zeb/export.hpp>

namespace generated::orv::opcua {

/// For an asynchronous client interface I of the package: how many methods
/// it has. Specialised for every interface.
template <class I>
struct RrInterfaceTraits;

}  // namespace generated::orv::opcua
