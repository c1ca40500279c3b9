#pragma once

#include <open62541/plugin/log.h>

namespace orv::zeb::opcua::detail {

/// The log4cplus logger of open62541's own records: a child of the
/// transport's "wex.zeb.opcua.transport", so that whatever is set up for the
/// transport applies to it too, and it can be set apart (open62541 warns of
/// things that are routine for this transport, on every connection).
constexpr char open62541LoggerName[] = "wex.zeb.opcua.transport.open62541";

/// An open62541 logger that writes to the log4cplus logger
/// "wex.zeb.opcua.transport.open62541" (open62541's INFO as DEBUG: it is
/// chatty). Freed by open62541 through its clear function.
UA_Logger* makeTransportLogger();

}  // namespace orv::zeb::opcua::detail
