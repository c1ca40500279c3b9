#pragma once

// The registration steps of the module, one per source file, called in this
// order by the module's entry.

#include <vedovezu/bindings.hpp>

namespace vedovezu {

// Gives log4cplus a set-up when the process has none: the properties file
// named by ZEB_LOG4CPLUS_PROPERTIES, else WARN and above to standard error.
void configureLogging();

void registerExceptions(pybind11::module_& m);
void registerMiddleware(pybind11::module_& m);
void registerQoS(pybind11::module_& m);
void registerFutures(pybind11::module_& m);
void registerVectors(pybind11::module_& m);
void registerTopicTypes(pybind11::module_& m);

}  // namespace vedovezu
