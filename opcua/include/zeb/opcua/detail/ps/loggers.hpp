#pragma once

// The loggers of the entities and of what outlives them on the transport's
// threads (a write's reply check, a subscriber's acquisition).
//
// One reference to each is held for the whole process and never let go of.
// A thread left running past the exit's bound (exit.hpp) can release the
// last copy its objects hold while the program's log4cplus::Initializer
// shuts logging down; without this reference that release would free the
// logger beside log4cplus's own teardown.

#include <log4cplus/logger.h>

namespace orv::zeb::opcua::detail::ps {

namespace loggers {

inline log4cplus::Logger const& held(char const* name) {
    return *new log4cplus::Logger(log4cplus::Logger::getInstance(name));
}

}  // namespace loggers

/// "wex.zeb.opcua.internal": an entity's state checks.
inline log4cplus::Logger internalLogger() {
    static log4cplus::Logger const& logger = loggers::held("wex.zeb.opcua.internal");
    return logger;
}

/// "wex.zeb.opcua.publisher": the publishers and their write checks.
inline log4cplus::Logger publisherLogger() {
    static log4cplus::Logger const& logger = loggers::held("wex.zeb.opcua.publisher");
    return logger;
}

/// "wex.zeb.opcua.subscriber": the subscribers and their acquisition.
inline log4cplus::Logger subscriberLogger() {
    static log4cplus::Logger const& logger = loggers::held("wex.zeb.opcua.subscriber");
    return logger;
}

}  // namespace orv::zeb::opcua::detail::ps
