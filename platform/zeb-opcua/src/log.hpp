#pragma once

#include <open62541/plugin/log.h>

namespace orv::zeb::opcua::detail {

/// An open62541 logger that writes to the log4cplus logger
/// "wex.zeb.opcua.transport" (open62541's INFO as DEBUG: it is chatty).
/// Freed by open62541 through its clear function.
UA_Logger* makeTransportLogger();

}  // namespace orv::zeb::opcua::detail
