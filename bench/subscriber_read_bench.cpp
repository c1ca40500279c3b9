// The cost of a Python read(0): 100k samples queued through the queued
// subscriber's intake, then taken (a) by C++ read(0), (b) by the Python
// subscriber class's read(0), and (c), the floor of any Python read, by a
// bare pybind11 function turning a ready vector of as many shared pointers
// (samples queued and read the same way) into a list. The module registers the subscriber classes of three
// structures with the same registration as the package module; the driver
// bench/python_read_bench.py times them and prints the ratios.

#include <vedovezu/bindings.hpp>

#include <generated/M2Queue.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include <zeb/ps.hpp>
#include <zeb/util.hpp>

#include "topics/registerTopic.hpp"

namespace py = pybind11;
namespace ps = orv::zeb::ps;

namespace {

/// A vector of shared samples made before the call that converts it.
template <class T>
struct Ready {
    std::vector<std::shared_ptr<T>> samples;
};

template <class ST>
void addStructure(py::module_& m, char const* name) {
    using T = typename ST::Interface;
    using Facade = ps::queue::QueuedSubscriber<T, ST>;
    std::string const base(name);
    m2tavrin::registerTopic<T>(m, name);

    // A subscriber with n samples queued through its intake.
    m.def(("filled" + base).c_str(), [](std::size_t n) {
        auto facade = std::make_shared<Facade>(std::vector<std::shared_ptr<ps::qos::QoS>>{});
        double const source = orv::zeb::util::timestampToDouble(orv::zeb::util::currentTimeMillis());
        for (std::size_t i = 0; i < n; ++i) facade->newData(std::make_unique<ST>(), source, 1);
        return std::shared_ptr<ps::Subscriber<T>>(std::move(facade));
    });
    // Nanoseconds per sample of read(0) from C++, the samples dropped.
    m.def(("cppRead" + base).c_str(), [](ps::Subscriber<T>& subscriber) {
        auto const start = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<T>> taken = subscriber.read(0);
        taken.clear();
        auto const nanos = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
        return std::make_pair(nanos.count(), taken.capacity());
    });
    py::class_<Ready<T>>(m, ("Ready" + base).c_str());
    // The very samples a read hands over: queued through the intake and
    // taken by C++ read(0), so the floor meets the same memory.
    m.def(("ready" + base).c_str(), [](std::size_t n) {
        Facade facade({});
        double const source = orv::zeb::util::timestampToDouble(orv::zeb::util::currentTimeMillis());
        for (std::size_t i = 0; i < n; ++i) facade.newData(std::make_unique<ST>(), source, 1);
        auto ready = std::make_unique<Ready<T>>();
        ready->samples = facade.read(0);
        return ready;
    });
    m.def(("toList" + base).c_str(), [](Ready<T>& ready) { return std::move(ready.samples); });
}

}  // namespace

PYBIND11_MODULE(subscriber_read_bench, m) {
    py::module_::import("vedovezu");
    addStructure<generated::opcua::m2Types::M2FloatValue0>(m, "M2FloatValue0");
    addStructure<generated::opcua::m2Types::M2Uint16Vector62>(m, "M2Uint16Vector62");
    addStructure<generated::opcua::m2Types::M2StringVector15>(m, "M2StringVector15");
}
