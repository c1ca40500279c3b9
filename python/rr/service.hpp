#pragma once

// What every service object shares: the Python implementation object it
// holds, the call of its method under the interpreter lock, and the
// translation of a Python error into the exception the server receives.

#include <vedovezu/bindings.hpp>

#include <optional>
#include <stdexcept>
#include <utility>

#include <vedovezu/unlocked.hpp>

namespace m2tavrin::rr {

/// Turns the Python error `e` into the native exception that leaves the
/// service: the one chosen by the exception's "_cpp_exception_factory",
/// else a std::runtime_error with pybind11's text of the error. Call with
/// the interpreter lock held.
[[noreturn]] inline void throwTranslated(pybind11::error_already_set& e) {
    namespace py = pybind11;
    PyErr_Clear();
    py::object exception = e.value();
    if (PyObject_HasAttrString(exception.ptr(), "_cpp_exception_factory") != 1) throw std::runtime_error(e.what());
    py::list args;
    if (py::hasattr(exception, "args")) {
        py::object value = exception.attr("args");
        args = py::isinstance<py::list>(value) ? py::reinterpret_borrow<py::list>(value) : py::list(value);
    }
    orv::zeb::bindings::ZebPythonExceptionObjectPtr thrown;
    {
        py::object factory = exception.attr("_cpp_exception_factory");
        py::object made = factory(args);
        thrown = py::move<orv::zeb::bindings::ZebPythonExceptionObjectPtr>(std::move(made));
    }
    // An empty holder, or an exception object that does not throw, leaves
    // nothing to say but that the handler failed.
    thrown.throwException();
}

/// Calls the method `name` of `impl` with `args`, each converted to its
/// Python value; the lock must be held (through a ServiceEntry). Python
/// errors are translated.
template <class... Args>
pybind11::object callImplementation(pybind11::object const& impl, char const* name, Args const&... args) {
    namespace py = pybind11;
    try {
        py::tuple arguments = py::make_tuple(args...);
        py::object method = impl.attr(name);
        return orv::zeb::bindings::callInside(method, arguments);
    } catch (py::error_already_set& e) {
        throwTranslated(e);
    }
}

/// The way into Python of a service call, on a server's thread: through the
/// module's exit gate, then the interpreter lock. Once the interpreter exits
/// nobody may ask for the lock any more (it would end this thread inside
/// the server), so the call fails instead.
class ServiceEntry {
public:
    ServiceEntry() {
        if (!pass || orv::zeb::bindings::interpreterGone())
            throw std::runtime_error("Python service unavailable: the interpreter is exiting");
        locked.emplace();
    }
    ServiceEntry(ServiceEntry const&) = delete;
    ServiceEntry& operator=(ServiceEntry const&) = delete;

private:
    orv::zeb::bindings::GatePass pass;
    std::optional<orv::zeb::bindings::InterpreterLock> locked;
};

/// The method call of a synchronous service: its result as a bool.
template <class... Args>
bool callSync(pybind11::object const& impl, char const* name, Args const&... args) {
    namespace py = pybind11;
    ServiceEntry entered;
    py::object result = callImplementation(impl, name, args...);
    return py::cast<bool>(result);
}

/// The method call of an asynchronous service: the future-like object it
/// returns, as a middleware future.
template <class... Args>
boost::future<bool> callAsync(pybind11::object const& impl, char const* name, Args const&... args) {
    namespace py = pybind11;
    ServiceEntry entered;
    py::object result = callImplementation(impl, name, args...);
    try {
        return orv::zeb::bindings::pyFutToZeb<bool>(result);
    } catch (py::error_already_set& e) {
        throwTranslated(e);
    }
}

/// Drops a service object's reference to its implementation object.
inline void releaseImplementation(pybind11::object& impl) noexcept { orv::zeb::bindings::dropReference(impl); }

}  // namespace m2tavrin::rr
