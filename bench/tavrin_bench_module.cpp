// The C++ side of the Tavrin call benchmark: the same synchronous calls as
// the Python loop makes, in a C++ loop through the middleware's synchronous
// client, so both run in one process against one server.

#include <vedovezu/bindings.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <m2Types/M2.hpp>
#include <zeb/rr.hpp>
#include <zeb/shared_vector.hpp>
#include <zeb/zeb.hpp>

namespace py = pybind11;

namespace {

template <class C, class Call>
double loop(std::string const& uri, int calls, Call call) {
    orv::zeb::bindings::Unlocked unlocked;
    orv::zeb::WexFactory factory;
    auto client = factory.getClient<C>(uri, {}, {});
    if (!client) throw std::runtime_error("no client for " + uri);
    call(*client);  // connected before the clock starts
    auto const start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        if (!call(*client)) throw std::runtime_error("unexpected false result");
    }
    std::chrono::duration<double> const elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / calls;
}

/// Seconds per synchronous RPC_Stop(true).
double stopLoop(std::string const& uri, int calls) {
    return loop<m2Types::OpRpcSystemStopSync>(uri, calls,
                                              [](m2Types::OpRpcSystemStopSync& c) { return c.RPC_Stop(true); });
}

/// Seconds per synchronous RPC_LegPositionSetpoint with six doubles.
double legLoop(std::string const& uri, int calls) {
    orv::zeb::shared_vector<double const> const values{1, 2, 3, 4, 5, 6};
    return loop<m2Types::PsRpcLegPositionSetpointSync>(
        uri, calls, [&](m2Types::PsRpcLegPositionSetpointSync& c) { return c.RPC_LegPositionSetpoint(values); });
}

}  // namespace

PYBIND11_MODULE(tavrin_bench, m) {
    // Threads coming back from loops run without the lock stop at this
    // module's exit gate once the interpreter exits.
    orv::zeb::bindings::installExitHook();
    m.def("stopLoop", &stopLoop);
    m.def("legLoop", &legLoop);
}
