#pragma once

#include <stdexcept>
#include <string>

#include <zeb/export.hpp>

namespace orv::zeb {

/// Base of the middleware's own exceptions; what() is the message as given.
class ZEB_API ZebException : public std::runtime_error {
public:
    explicit ZebException(std::string const& message);
    ~ZebException() override;
};

/// A wait ran out before its result arrived.
class ZEB_API TimeoutException : public ZebException {
public:
    explicit TimeoutException(std::string const& message);
    ~TimeoutException() override;
};

/// An operation was used in a state that does not allow it (closed,
/// not initialised, a value of the wrong class).
class ZEB_API IllegalStateException : public ZebException {
public:
    explicit IllegalStateException(std::string const& message);
    ~IllegalStateException() override;
};

}  // namespace orv::zeb
