// open62541's log records, passed on to log4cplus.

#include "log.hpp"

#include <cstdarg>
#include <cstdio>

#include <log4cplus/logger.h>

namespace orv::zeb::opcua::detail {

namespace {

log4cplus::LogLevel toLog4cplus(UA_LogLevel level) {
    if (level >= UA_LOGLEVEL_ERROR) return log4cplus::ERROR_LOG_LEVEL;
    if (level >= UA_LOGLEVEL_WARNING) return log4cplus::WARN_LOG_LEVEL;
    if (level >= UA_LOGLEVEL_INFO) return log4cplus::DEBUG_LOG_LEVEL;
    return log4cplus::TRACE_LOG_LEVEL;
}

void log(void* context, UA_LogLevel level, UA_LogCategory, char const* format, va_list args) {
    auto& logger = *static_cast<log4cplus::Logger*>(context);
    auto const target = toLog4cplus(level);
    if (!logger.isEnabledFor(target)) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    logger.forcedLog(target, text);
}

void clear(UA_Logger* logger) { delete logger; }

// One for every client and server, and never let go of: a client thread may
// clear its configuration while the program's log4cplus::Initializer shuts
// logging down, and the last reference to a logger released there would
// free it beside log4cplus's own teardown.
log4cplus::Logger* open62541Logger() {
    static auto* const logger = new log4cplus::Logger(log4cplus::Logger::getInstance(open62541LoggerName));
    return logger;
}

}  // namespace

UA_Logger* makeTransportLogger() {
    auto* logger = new UA_Logger{};
    logger->log = &log;
    logger->context = open62541Logger();
    logger->clear = &clear;
    return logger;
}

}  // namespace orv::zeb::opcua::detail
