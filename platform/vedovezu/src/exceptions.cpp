#include <vedovezu/bindings.hpp>

#include <exception>
#include <memory>
#include <string>

#include <zeb/exceptions.hpp>

#include "registration.hpp"

namespace py = pybind11;
namespace b = orv::zeb::bindings;

namespace vedovezu {
namespace {

// The native exception a Python exception class stands for. It keeps only
// its message: the object is deleted while the exception it threw is still
// on its way.
template <class E>
class NativeException final : public b::ZebPythonExceptionObject {
public:
    explicit NativeException(std::string message) : message_(std::move(message)) {}
    void throwException() override { throw E(message_); }

private:
    std::string message_;
};

// The message of an exception with these args, as str() of the Python
// exception gives it: nothing, the one argument, or the tuple of them all.
std::string messageOf(py::handle args) {
    if (args.is_none()) return {};
    py::tuple const items(py::reinterpret_borrow<py::object>(args));
    if (items.empty()) return {};
    if (items.size() == 1) return py::str(items[0]).cast<std::string>();
    return py::repr(items).cast<std::string>();  // a tuple prints alike either way
}

template <class E>
void addFactory(py::object& exceptionClass) {
    // A plain built-in function, so it is not bound when read through an
    // exception object: it receives the list of the exception's args alone.
    exceptionClass.attr("_cpp_exception_factory") = py::cpp_function(
        [](py::object args) {
            return b::ZebPythonExceptionObjectPtr(std::make_unique<NativeException<E>>(messageOf(args)));
        },
        py::arg("args"), "Native exception matching this class, with the message made from args");
}

}  // namespace

void registerExceptions(py::module_& m) {
    py::class_<b::ZebPythonExceptionObjectPtr> ptr(m, "ZebPythonExceptionObjectPtr",
                                                   "Holder of the native exception a Python exception maps to");
    ptr.def("throwException", &b::ZebPythonExceptionObjectPtr::throwException,
            "Throw the held native exception (RuntimeError when empty)");
    ptr.def("__bool__", [](b::ZebPythonExceptionObjectPtr const& self) { return static_cast<bool>(self.ptr); });

    // Subclasses come after their bases, so each can name its base. The
    // classes live as long as the process: the module holds them, and the
    // translator keeps plain pointers, which are never released (a static
    // Python reference would be released after the interpreter is gone).
    py::exception<orv::zeb::ZebException> zeb(m, "ZebException", PyExc_RuntimeError);
    py::exception<orv::zeb::TimeoutException> timeout(m, "TimeoutException", zeb.ptr());
    py::exception<orv::zeb::IllegalStateException> illegalState(m, "IllegalStateException", zeb.ptr());
    addFactory<orv::zeb::ZebException>(zeb);
    addFactory<orv::zeb::TimeoutException>(timeout);
    addFactory<orv::zeb::IllegalStateException>(illegalState);
    static PyObject* zebException = zeb.inc_ref().ptr();
    static PyObject* timeoutException = timeout.inc_ref().ptr();
    static PyObject* illegalStateException = illegalState.inc_ref().ptr();

    // One translator, trying the most derived types first; a base caught
    // before its subclass would hide the subclass.
    py::register_exception_translator([](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (orv::zeb::TimeoutException const& e) {
            py::set_error(timeoutException, e.what());
        } catch (orv::zeb::IllegalStateException const& e) {
            py::set_error(illegalStateException, e.what());
        } catch (orv::zeb::ZebException const& e) {
            py::set_error(zebException, e.what());
        } catch (b::WaitInterrupted const& e) {
            // A wait given up for a signal handler's error: that error.
            e.restore();
        }
    });
}

}  // namespace vedovezu
