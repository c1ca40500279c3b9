#include <vedovezu/bindings.hpp>

#include <string>

#include <zeb/util.hpp>
#include <zeb/zeb.hpp>

#include "registration.hpp"

namespace py = pybind11;

namespace {

// The OPC UA transport registers the "opc.tcp" scheme as it is loaded.
void loadOpcUaTransport() {
    std::string const file = orv::zeb::WexFactory::transportLibraryFile("opc.tcp");
    std::string errors;
    if (orv::zeb::util::loadLibrary(file, "ZEB_TRANSPORT_PATH", VEDOVEZU_TRANSPORT_DIR, errors) == nullptr)
        throw py::import_error("cannot load the OPC UA transport " + file + ":" + errors);
}

}  // namespace

PYBIND11_MODULE(vedovezu, m) {
    m.doc() = "The middleware's Python classes: factory, instances, URIs, QoS, servers, futures, "
              "listener registrations, shared vectors, subscriptions and exceptions";
    // Before the transport loads: what it logs from then on is seen.
    vedovezu::configureLogging();
    loadOpcUaTransport();
    orv::zeb::bindings::installExitHook();
    vedovezu::registerExceptions(m);
    vedovezu::registerMiddleware(m);
    vedovezu::registerQoS(m);
    vedovezu::registerFutures(m);
    vedovezu::registerVectors(m);
    vedovezu::registerTopicTypes(m);
}
