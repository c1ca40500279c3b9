// open62541's log records, passed on to log4cplus.

#include "log.hpp"

#include "exit.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

namespace orv::zeb::opcua::detail {

namespace {

log4cplus::LogLevel toLog4cplus(UA_LogLevel level) {
    if (level >= UA_LOGLEVEL_ERROR) return log4cplus::ERROR_LOG_LEVEL;
    if (level >= UA_LOGLEVEL_WARNING) return log4cplus::WARN_LOG_LEVEL;
    if (level >= UA_LOGLEVEL_INFO) return log4cplus::DEBUG_LOG_LEVEL;
    return log4cplus::TRACE_LOG_LEVEL;
}

// One for every client and server, and never let go of: a client thread may
// clear its configuration while the program's log4cplus::Initializer shuts
// logging down, and the last reference to a logger released there would
// free it beside log4cplus's own teardown.
log4cplus::Logger& open62541Logger() {
    static auto* const logger = new log4cplus::Logger(log4cplus::Logger::getInstance(open62541LoggerName));
    return *logger;
}

// What open62541 writes when the server answers a publish request "no
// subscription": the client deleted its subscription, or the server dropped
// it.
bool isNoSubscription(char const* format) {
    return std::strncmp(format, "Received BadNoSubscription", 26) == 0;
}

struct Context {
    std::shared_ptr<TransportLogState> state;
};

void write(void* context, UA_LogLevel level, char const* format, va_list args) {
    if (exitWaitOver()) return;  // a thread left to the process's end, logging going
    auto const& state = static_cast<Context*>(context)->state;
    auto& logger = open62541Logger();
    auto target = toLog4cplus(level);
    bool const warning = target >= log4cplus::WARN_LOG_LEVEL;
    if (!warning && !logger.isEnabledFor(target)) return;
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    if (warning && state) {
        bool const noSubscription = isNoSubscription(format);
        if (noSubscription && !state->closing.load() && state->noSubscription) state->noSubscription();
        if (noSubscription || state->closing.load() || state->repeated(format, text))
            target = log4cplus::DEBUG_LOG_LEVEL;
    }
    if (logger.isEnabledFor(target)) logger.forcedLog(target, text);
}

// Called from inside open62541: nothing leaves it, whatever fails (a record
// that cannot be written for want of memory is lost).
void log(void* context, UA_LogLevel level, UA_LogCategory, char const* format, va_list args) noexcept {
    try {
        write(context, level, format, args);
    } catch (...) {
    }
}

void clear(UA_Logger* logger) {
    delete static_cast<Context*>(logger->context);
    delete logger;
}

}  // namespace

bool TransportLogState::repeated(char const* format, char const* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : seen_) {
        if (s.format != format) continue;
        ++s.repeats;
        return true;
    }
    // A few distinct warnings per condition at most: a long list means
    // something that is not one condition; it is not kept track of then.
    if (seen_.size() < 64) seen_.push_back(Seen{format, text, 0});
    return false;
}

void TransportLogState::end() {
    std::vector<Seen> seen;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen.swap(seen_);
    }
    // The condition is over: how often it was told is news, not a warning.
    auto& logger = open62541Logger();
    for (auto const& s : seen)
        if (s.repeats != 0 && logger.isEnabledFor(log4cplus::INFO_LOG_LEVEL))
            logger.forcedLog(log4cplus::INFO_LOG_LEVEL,
                             "repeated " + std::to_string(s.repeats) + " more time(s) since: " + s.text);
}

UA_Logger* makeTransportLogger(std::shared_ptr<TransportLogState> state) {
    open62541Logger();
    auto* logger = new UA_Logger{};
    logger->log = &log;
    logger->context = new Context{std::move(state)};
    logger->clear = &clear;
    return logger;
}

}  // namespace orv::zeb::opcua::detail
