/*
 * Registers the publish/subscribe types needed from Python here: a subscription held by
 * unique_ptr, whose close() and destruction both run without the interpreter lock, and the enums
 * of instance states and instance events.
 */
#include <vedovezu/bindings.hpp>

#include <memory>

#include <zeb/ps.hpp>

#include <vedovezu/unlocked.hpp>

#include "registration.hpp"

namespace py = pybind11;
namespace ps = orv::zeb::ps;

namespace vedovezu {

void registerTopicTypes(py::module_& m) {
    {
        py::class_<ps::Subscription, std::unique_ptr<ps::Subscription>> cls(
            m, "Subscription", "A subscription; close() or dropping it ends the subscription");
        // Closing waits for a delivery in progress, which may be waiting for
        // the interpreter lock to call into Python.
        cls.def("close", &ps::Subscription::close, py::call_guard<orv::zeb::bindings::Unlocked>(),
                "End the subscription");
        // Destroying a subscription can wait like close() does, so its holder is destroyed after
        // the lock is released.
        orv::zeb::bindings::destroyWithoutLock(cls);
    }
    // Values keep their native names, Any included.
    py::enum_<ps::InstanceState>(m, "InstanceState", "State of an instance")
        .value("Alive", ps::InstanceState::Alive)
        .value("NotAlive", ps::InstanceState::NotAlive)
        .value("Any", ps::InstanceState::Any);
    py::enum_<ps::InstanceEvent>(m, "InstanceEvent", "What happened to an instance")
        .value("Created", ps::InstanceEvent::Created)
        .value("Updated", ps::InstanceEvent::Updated)
        .value("Removed", ps::InstanceEvent::Removed);
}

}  // namespace vedovezu
