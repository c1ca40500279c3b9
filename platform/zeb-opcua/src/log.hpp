#pragma once

// open62541's log records, passed on to log4cplus.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>


#include <open62541/plugin/log.h>

namespace orv::zeb::opcua::detail {

/// The log4cplus logger of open62541's own records: a child of the
/// transport's "wex.zeb.opcua.transport", so that whatever is set up for the
/// transport applies to it too, and it can be set apart (open62541 warns of
/// things that are routine for this transport, on every connection).
constexpr char open62541LoggerName[] = "wex.zeb.opcua.transport.open62541";

/// What a client tells the records of its own open62541 client, so that
/// what open62541 warns of as a consequence of the client's own doing is
/// not passed on as a warning.
struct TransportLogState {
    /// The client closes: what open62541 complains of meanwhile (requests
    /// the server answers in vain, the session it no longer has) is the
    /// close's own doing.
    std::atomic<bool> closing{false};

    /// Called when the server answers a publish request "no subscription"
    /// (open62541 tells of it only in its log): inside open62541, on the
    /// thread that drives the client, with open62541's lock held. It must
    /// be quick and throw nothing. Set before the client that logs here is
    /// made, never changed after. The record itself is written at DEBUG:
    /// the client tells of a subscription it lost in its own words, once.
    std::function<void()> noSubscription;

    /// Whether a warning of open62541's in the words of `format` has been
    /// written already since the last end(); counts it if so.
    bool repeated(char const* format, char const* text);
    /// The condition the repeated warnings told of is over (connected, or
    /// closed): how often each was repeated is written now, at INFO.
    void end();

private:
    struct Seen {
        char const* format;
        std::string text;  // as first written
        std::uint64_t repeats;
    };

    std::mutex mutex_;
    std::vector<Seen> seen_;
};

/// An open62541 logger that writes to the log4cplus logger
/// "wex.zeb.opcua.transport.open62541" (open62541's INFO as DEBUG: it is
/// chatty), told by `state` what is expected. A warning repeated in the
/// same words is written once, and how often it was repeated when the
/// condition is over. Freed by open62541 through its clear function.
UA_Logger* makeTransportLogger(std::shared_ptr<TransportLogState> state = nullptr);

}  // namespace orv::zeb::opcua::detail
