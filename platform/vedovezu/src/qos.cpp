/*
 * Registers the quality-of-service settings of request/reply and publish/subscribe as small class
 * hierarchies under RrQoS and PsQoS, plus list classes of each. Durations pass through the
 * milliseconds caster of timeout.hpp, so Python gives a timedelta or float seconds and getDuration
 * returns a timedelta.
 */
#include <vedovezu/bindings.hpp>

#include <memory>

#include <pybind11/stl_bind.h>

#include <zeb/qos.hpp>

#include <vedovezu/timeout.hpp>

#include "registration.hpp"

namespace py = pybind11;
namespace psq = orv::zeb::ps::qos;
namespace rrq = orv::zeb::rr::qos;

namespace vedovezu {

// Each base class is registered before the subclasses that name it.
void registerQoS(py::module_& m) {
    py::class_<rrq::QoS, std::shared_ptr<rrq::QoS>>(m, "RrQoS", "A quality-of-service setting of request/reply");
    // py::multiple_inheritance() stops pybind11 from assuming a base pointer sits at the same
    // address as the derived object.
    py::class_<rrq::ReplyTime, rrq::QoS, std::shared_ptr<rrq::ReplyTime>>(
        m, "ReplyTime", py::multiple_inheritance(), "How long a client waits for a reply")
        .def(py::init<std::chrono::milliseconds>(), py::arg("duration"))
        .def("getDuration", &rrq::ReplyTime::getDuration);

    py::class_<psq::QoS, std::shared_ptr<psq::QoS>>(m, "PsQoS", "A quality-of-service setting of publish/subscribe");
    py::class_<psq::Latency, psq::QoS, std::shared_ptr<psq::Latency>>(
        m, "Latency", py::multiple_inheritance(), "Largest accepted age of a sample when it is received")
        .def(py::init<std::chrono::milliseconds>(), py::arg("duration"))
        .def("getDuration", [](psq::Latency const& self) { return self.getDuration(); });
    py::class_<psq::Deadline, psq::QoS, std::shared_ptr<psq::Deadline>>(
        m, "Deadline", py::multiple_inheritance(), "How long a received sample stays valid")
        .def(py::init<std::chrono::milliseconds>(), py::arg("duration"))
        .def("getDuration", [](psq::Deadline const& self) { return self.getDuration(); });

    // The lists are classes of their own (not converted Python lists), so
    // that the packages' functions take them by reference.
    py::bind_vector<std::vector<std::shared_ptr<rrq::QoS>>>(m, "RrQoSList", py::module_local(false));
    // module_local(false) registers both list types globally, so package modules built on this one
    // see the same classes; another global registration of the same vector type would clash with
    // these.
    py::bind_vector<std::vector<std::shared_ptr<psq::QoS>>>(m, "PsQoSList", py::module_local(false));
}

}  // namespace vedovezu
