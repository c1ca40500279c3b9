#include <zeb/exceptions.hpp>

namespace orv::zeb {

// The destructors are the key functions: the vtables and type_info of the
// three classes live here once, for every library of the process.
ZebException::ZebException(std::string const& message) : std::runtime_error(message) {}
ZebException::~ZebException() = default;

TimeoutException::TimeoutException(std::string const& message) : ZebException(message) {}
TimeoutException::~TimeoutException() = default;

IllegalStateException::IllegalStateException(std::string const& message) : ZebException(message) {}
IllegalStateException::~IllegalStateException() = default;

}  // namespace orv::zeb
