// m2host: the service host as a middleware server for Python scripts.
//
//   host = m2host.ServiceHost(port=0)   # a vedovezu.Server
//   ...registerService(host, name, implementation)...
//   host.endpoint                       # "opc.tcp://127.0.0.1:<port>"
//   host.wait()                         # until closed (or a signal)
//   host.close()
//
// Every host still open when the interpreter exits is closed by an exit
// hook, before the interpreter goes away, so that the services it holds
// release their Python objects while that is still possible.

#include <vedovezu/bindings.hpp>
#include <vedovezu/unlocked.hpp>

#include <m2server/ServiceHost.hpp>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace py = pybind11;
namespace b = orv::zeb::bindings;

namespace {

// The hosts alive, for the exit hook. Never locked with the interpreter lock
// held.
std::mutex hostsMutex;
std::set<m2server::ServiceHost*> hosts;

class Host final : public m2server::ServiceHost {
public:
    explicit Host(std::uint16_t port) : ServiceHost(port) {
        std::lock_guard lock(hostsMutex);
        hosts.insert(this);
    }
    ~Host() override {
        {
            std::lock_guard lock(hostsMutex);
            hosts.erase(this);
        }
        close();
    }
};

// Closes every host; the services dropped take the interpreter lock
// themselves, so it is given up here.
void closeAll() {
    orv::zeb::bindings::Unlocked unlocked;
    std::lock_guard lock(hostsMutex);
    for (m2server::ServiceHost* host : hosts)
        host->close();
}

// Waits until the host is closed or `timeout` seconds have passed, without
// the interpreter lock, looking at pending signals (Ctrl-C) between slices.
bool waitClosed(Host& host, std::optional<double> timeout) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (timeout) {
        if (!(*timeout == *timeout))
            throw py::value_error("timeout is NaN");
        double const seconds = std::max(0.0, std::min(*timeout, 1e9));
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
    for (;;) {
        {
            orv::zeb::bindings::Unlocked unlocked;
            auto slice = Clock::now() + std::chrono::milliseconds(100);
            if (deadline && *deadline < slice)
                slice = *deadline;
            if (host.waitClosed(slice))
                return true;
            if (deadline && Clock::now() >= *deadline)
                return false;
        }
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
}

}  // namespace

PYBIND11_MODULE(m2host, m) {
    m.doc() = "The package's service host: serves registered services over OPC UA on 127.0.0.1";
    py::module_::import("vedovezu");
    orv::zeb::bindings::installExitHook();

    py::class_<Host, orv::zeb::rr::Server, std::shared_ptr<Host>> cls(
        m, "ServiceHost", "A middleware server serving its services as OPC UA methods on 127.0.0.1");
    cls.def(py::init([](std::uint16_t port) { return std::make_shared<Host>(port); }), py::arg("port") = 0,
            py::call_guard<orv::zeb::bindings::Unlocked>(), "Start serving on 127.0.0.1 and port (0 picks a free one)");
    cls.def_property_readonly("endpoint", &Host::endpoint, "opc.tcp://127.0.0.1:<port>");
    cls.def_property_readonly("port", &Host::port, "The port served");
    cls.def("close", &Host::close, py::call_guard<orv::zeb::bindings::Unlocked>(),
            "Stop serving, wait for running calls, then drop the services");
    // The host answers once a close under way has ended, which waits for
    // running calls that may want the lock.
    cls.def_property_readonly(
        "closed",
        py::cpp_function([](Host const& self) { return self.closed(); },
                         py::call_guard<orv::zeb::bindings::Unlocked>()),
        "Whether close() has run");
    cls.def("wait", &waitClosed, py::arg("timeout") = py::none(),
            "Wait until the host is closed, at most timeout seconds (None: no limit); True when closed");
    b::destroyWithoutLock(cls);

    py::module_::import("atexit").attr("register")(py::cpp_function(&closeAll));
}
