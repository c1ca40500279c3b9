#include <vedovezu/bindings.hpp>

#include <chrono>

#include <vedovezu/timeout.hpp>
#include <vedovezu/unlocked.hpp>

#include "registration.hpp"

namespace py = pybind11;
namespace b = orv::zeb::bindings;

namespace vedovezu {
namespace {

// The result of a delegate's future, waited for without the interpreter
// lock and taken with it held: a stored exception is thrown again as it was
// stored (a middleware exception by its type, a Python error as that error).
// The future holds no result afterwards.
template <class T>
T takeResult(b::FutureDelegate<T, T>& self) {
    if (!self.future.valid()) throw boost::future_uninitialized();
    {
        b::Interruptible interruptible;
        (void)b::waitForResult(self.future, std::chrono::steady_clock::time_point::max());
    }
    return self.future.get();
}

template <class T>
void registerDelegate(py::module_& m, char const* name) {
    using Delegate = b::FutureDelegate<T, T>;
    py::class_<Delegate, b::FutureBaseDelegate> cls(m, name, py::multiple_inheritance(),
                                                    "A middleware future; get() waits for its result");
    cls.def("get", &takeResult<T>, "Wait for the result and return it, or raise the failure");
    b::destroyWithoutLock(cls);
}

}  // namespace

void registerFutures(py::module_& m) {
    py::enum_<boost::future_status>(m, "FutureStatus", "Outcome of a wait with a time limit")
        .value("ready", boost::future_status::ready)
        .value("timeout", boost::future_status::timeout)
        .value("deferred", boost::future_status::deferred);

    py::class_<b::FutureBaseDelegate> base(m, "FutureBaseDelegate", "A middleware future");
    // The operations give up the interpreter lock themselves.
    base.def("valid", &b::FutureBaseDelegate::valid, "Whether the future refers to a result");
    base.def("wait", &b::FutureBaseDelegate::wait, "Wait until the result is there");
    base.def(
        "wait_for",
        [](b::FutureBaseDelegate& self, std::chrono::milliseconds timeout) { return self.wait_for(timeout); },
        py::arg("timeout"), "Wait at most the timeout (a datetime.timedelta or float seconds) for the result");
    b::destroyWithoutLock(base);

    registerDelegate<void>(m, "VoidFutureDelegate");
    registerDelegate<bool>(m, "BoolFutureDelegate");
}

}  // namespace vedovezu
