#pragma once

// The types the middleware's Python module ("vedovezu") shares with the Python
// modules of interface packages. Both sides compile this one header, so the
// classes are the same type on both sides of pybind11's shared registry: their
// names, bases, members and the order of their virtual operations must not
// change without rebuilding every module.
//
// Include this header before any other pybind11 header: it declares both QoS
// lists opaque, which has to be seen before a list conversion is instantiated.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cxxabi.h>

#include <boost/thread/future.hpp>

#include <pybind11/pybind11.h>

#include <zeb/interruption.hpp>
#include <zeb/qos.hpp>
#include <zeb/rr.hpp>
#include <zeb/zeb.hpp>

PYBIND11_MAKE_OPAQUE(std::vector<std::shared_ptr<orv::zeb::rr::qos::QoS>>)
PYBIND11_MAKE_OPAQUE(std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>>)

namespace orv::zeb::bindings {

/// The way back into Python for threads that do not hold the interpreter
/// lock: deliveries of native threads, the release of a Python reference,
/// and Python threads coming back from a call made without the lock. At
/// interpreter exit (Python's atexit) the gate closes: nobody enters any
/// more, and the exit hook waits for those inside, so no thread asks for the
/// lock once the interpreter has begun to finalise (it would end such a
/// thread wherever it stands, locks and all). The thread that closed it (the
/// one that runs the exit) and threads already inside still pass. One gate
/// per module that uses it.
class PythonGate {
public:
    /// Never destroyed: transport threads may still pass it while static
    /// objects are destroyed.
    static PythonGate& instance() {
        static PythonGate* const gate = new PythonGate;
        return *gate;
    }

    /// A thread already inside (a delivery whose callable gives the lock up
    /// and takes it back) passes again: the exit waits for it anyway.
    bool enter() {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed && std::this_thread::get_id() != closer && passesHere() == 0) return false;
        ++inside;
        ++passesHere();
        return true;
    }

    void leave() {
        std::lock_guard<std::mutex> lock(mutex);
        --passesHere();
        if (--inside == 0) drained.notify_all();
    }

    bool isClosed() {
        std::lock_guard<std::mutex> lock(mutex);
        return closed;
    }

    /// How long the exit waits for those inside. A script's callback that
    /// never returns (one waiting for an event nobody sets) must not keep
    /// the process from ending.
    static constexpr std::chrono::seconds drainLimit{1};

    /// Closes the gate and waits until nobody is inside, or `drainLimit`
    /// at most: the interpreter then finishes with them still inside, and
    /// those that come back to the gate wait for the process to end.
    /// Called with the interpreter lock held, which it gives up while it
    /// waits: those inside may be waiting for it. True when nobody is left
    /// inside.
    bool closeAndDrain(std::chrono::steady_clock::duration limit = drainLimit) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
            closer = std::this_thread::get_id();
        }
        bool empty = false;
        PyThreadState* const state = PyEval_SaveThread();
        {
            std::unique_lock<std::mutex> lock(mutex);
            empty = drained.wait_for(lock, limit, [this] { return inside == 0; });
        }
        PyEval_RestoreThread(state);
        return empty;
    }

private:
    PythonGate() = default;

    static std::size_t& passesHere() {
        static thread_local std::size_t passes = 0;
        return passes;
    }

    std::mutex mutex;
    std::condition_variable drained;
    std::size_t inside = 0;
    bool closed = false;
    std::thread::id closer;
};

/// Never returns: the calling thread waits for the process to end.
[[noreturn]] inline void parkForGood() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// A forced unwind has no object behind it: the handler that catches it binds
// its parameter to null, which the undefined-behaviour sanitizer reports as
// a fault although the parameter is never used. Functions with such a
// handler are left out of that one check, and kept out of line: inlined
// into a checked caller, the handler would be checked there.
#define VEDOVEZU_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null"), noinline))

// A thread that has passed the gate may still be inside when the exit stops
// waiting for it. Should it ask for the interpreter lock once the
// interpreter finalises (a callback returning from a wait, or a thread that
// only now gets the lock), the interpreter ends it where it stands by
// unwinding its stack, and every native frame on the way that lets go of a
// Python object or of the lock aborts the process. The two helpers below
// catch that unwinding at the point it starts, with nothing of Python's
// between, and park the thread there, as one that comes back to a closed
// gate is.

/// The interpreter lock, taken by a thread that has passed the gate.
class InterpreterLock {
public:
    VEDOVEZU_CATCHES_FORCED_UNWIND InterpreterLock() {
        try {
            locked.emplace();
        } catch (abi::__forced_unwind&) {
            parkForGood();
        }
    }
    InterpreterLock(InterpreterLock const&) = delete;
    InterpreterLock& operator=(InterpreterLock const&) = delete;

private:
    std::optional<pybind11::gil_scoped_acquire> locked;
};

/// Calls `callable` with the tuple `arguments`, holding the lock through an
/// InterpreterLock. A Python error leaves as pybind11::error_already_set.
VEDOVEZU_CATCHES_FORCED_UNWIND inline pybind11::object callInside(pybind11::handle callable, pybind11::handle arguments) {
    PyObject* result = nullptr;
    try {
        result = PyObject_Call(callable.ptr(), arguments.ptr(), nullptr);
    } catch (abi::__forced_unwind&) {
        parkForGood();
    }
    if (result == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

/// Lets go of a reference under the lock (held through an InterpreterLock):
/// the object's end may run Python code.
VEDOVEZU_CATCHES_FORCED_UNWIND inline void dropInside(pybind11::object& object) noexcept {
    PyObject* const raw = object.release().ptr();
    try {
        Py_XDECREF(raw);
    } catch (abi::__forced_unwind&) {
        parkForGood();
    }
}

/// One passage through the gate.
class GatePass {
public:
    GatePass() : entered(PythonGate::instance().enter()) {}
    ~GatePass() {
        if (entered) PythonGate::instance().leave();
    }
    GatePass(GatePass const&) = delete;
    GatePass& operator=(GatePass const&) = delete;
    explicit operator bool() const { return entered; }

private:
    bool entered;
};

/// Closes this module's gate when the interpreter exits (Python's atexit),
/// once however often it is called. Call with the interpreter lock held,
/// when the module is imported.
inline void installExitHook() {
    static bool const installed = [] {
        pybind11::module_::import("atexit").attr("register")(
            pybind11::cpp_function([] { PythonGate::instance().closeAndDrain(); }));
        return true;
    }();
    (void)installed;
}

/// Gives the interpreter lock up for a scope: a call that may block, made
/// from Python or from a destructor. A thread that comes back once the
/// interpreter exits (a daemon thread still in a call then) would be ended
/// by it while it asks for the lock again, unwinding through code that may
/// not unwind: the exit gate keeps it out, and it waits for the process to
/// end instead, holding nothing of ours any more. Without the gate's exit
/// hook the start of finalisation is looked at instead; should it begin in
/// the instant after that look, the destructor lets the unwinding through
/// (pybind11 passes it on) rather than abort. The thread that runs the exit
/// takes the lock back as usual.
class Unlocked {
public:
    Unlocked() : finalizing(_Py_IsFinalizing() != 0), state(PyEval_SaveThread()) {}
    ~Unlocked() noexcept(false) {
        GatePass pass;
        if (!pass || (!finalizing && _Py_IsFinalizing())) parkForGood();
        PyEval_RestoreThread(state);
    }
    Unlocked(Unlocked const&) = delete;
    Unlocked& operator=(Unlocked const&) = delete;

private:
    bool finalizing;
    PyThreadState* state;
};

/// A Python error taken out of a thread's error indicator, to be raised
/// again where the call returns to Python. Its references are let go of
/// under the interpreter lock only (leaked otherwise).
struct StashedError {
    StashedError() = default;
    StashedError(StashedError const&) = delete;
    StashedError& operator=(StashedError const&) = delete;
    ~StashedError() {
        PyThreadState* const mine = PyGILState_GetThisThreadState();
        if (mine == nullptr || mine != _PyThreadState_UncheckedGet()) return;
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};

/// A wait abandoned because a signal handler raised (KeyboardInterrupt on
/// Ctrl-C). Made with the interpreter lock held, from the error the
/// handler left; the module's exception translator raises that error again
/// once the call is back in Python.
class WaitInterrupted : public orv::zeb::interruption::Abandoned {
public:
    WaitInterrupted() : error(std::make_shared<StashedError>()) {
        PyErr_Fetch(&error->type, &error->value, &error->traceback);
    }

    /// Sets the handler's error as the thread's Python error, once; call
    /// with the interpreter lock held.
    void restore() const {
        if (error->type == nullptr) {
            PyErr_SetString(PyExc_RuntimeError, "a wait was interrupted by a signal");
            return;
        }
        PyErr_Restore(error->type, error->value, error->traceback);
        error->type = error->value = error->traceback = nullptr;
    }

private:
    std::shared_ptr<StashedError> error;
};

/// The check of a waiting Python main thread: between slices of its wait
/// it takes the interpreter lock (through the exit gate) and runs the
/// signal handlers due, as Python's own blocking calls do. A handler that
/// raises ends the wait with WaitInterrupted. Once the interpreter exits,
/// it checks nothing.
class SignalCheck final : public orv::zeb::interruption::Check {
public:
    void operator()() override {
        GatePass pass;
        if (!pass || _Py_IsFinalizing() != 0) return;
        InterpreterLock locked;
        if (PyErr_CheckSignals() == 0) return;
        throw WaitInterrupted();
    }
};

/// Gives the interpreter lock up for a call that may wait long, as
/// `Unlocked` does; on the main thread (the one signals are handled on) the
/// call's waits also let Ctrl-C through: they go in slices, with the signal
/// handlers run between them, and a handler that raises abandons the wait,
/// its error raised when the call returns to Python. Construct with the
/// lock held.
class Interruptible {
public:
    Interruptible()
        : scope(_PyOS_IsMainThread() != 0 ? std::optional<orv::zeb::interruption::Scope>(std::in_place, check)
                                          : std::optional<orv::zeb::interruption::Scope>()) {}
    Interruptible(Interruptible const&) = delete;
    Interruptible& operator=(Interruptible const&) = delete;

private:
    SignalCheck check;
    std::optional<orv::zeb::interruption::Scope> scope;
    Unlocked unlocked;
};

/// Waits for `future` until `deadline` (time_point::max(): no limit), in
/// slices on a thread with an interruption check. True once it is ready.
template <class Future>
bool waitForResult(Future const& future, std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    return orv::zeb::interruption::waitInSlices(deadline, [&](Clock::time_point until) {
        if (until == Clock::time_point::max()) {
            future.wait();
            return true;
        }
        auto const left = until - Clock::now();
        if (left <= Clock::duration::zero()) return future.is_ready();
        auto const nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        return future.wait_for(boost::chrono::nanoseconds(nanoseconds)) == boost::future_status::ready;
    });
}

/// A middleware future seen from Python. Every operation gives up the
/// interpreter lock while it works, so other Python threads keep running;
/// the waits let Ctrl-C through (Interruptible).
class FutureBaseDelegate {
public:
    virtual bool valid() = 0;
    virtual void wait() const = 0;
    virtual boost::future_status wait_for(std::chrono::milliseconds const& timeout) = 0;
    virtual ~FutureBaseDelegate() = default;
};

template <class T, class U>
class FutureDelegate : public virtual FutureBaseDelegate {
public:
    explicit FutureDelegate(boost::future<T>&& f) : future(std::move(f)) {}
    FutureDelegate(FutureDelegate&& other) noexcept : future(std::move(other.future)) {}
    FutureDelegate(FutureDelegate const&) = delete;
    FutureDelegate& operator=(FutureDelegate const&) = delete;

    bool valid() override {
        Unlocked unlocked;
        return future.valid();
    }

    void wait() const override {
        if (!future.valid()) throw boost::future_uninitialized();
        Interruptible interruptible;
        (void)waitForResult(future, std::chrono::steady_clock::time_point::max());
    }

    boost::future_status wait_for(std::chrono::milliseconds const& timeout) override {
        if (!future.valid()) throw boost::future_uninitialized();
        // A century is as good as unbounded, and nothing waits less than
        // not at all; clamping both ends keeps the deadline inside the
        // steady clock's range (boost adds the timeout to now() in
        // nanoseconds).
        constexpr std::chrono::milliseconds longest = std::chrono::hours(24 * 365 * 100);
        auto const bounded = std::clamp(timeout, std::chrono::milliseconds::zero(), longest);
        Interruptible interruptible;
        bool const ready = waitForResult(future, std::chrono::steady_clock::now() + bounded);
        return ready ? boost::future_status::ready : boost::future_status::timeout;
    }

    ~FutureDelegate() override = default;

    boost::future<T> future;
};

/// A Python future-like object (one with "add_done_callback" and "result")
/// seen as a middleware future. Call with the interpreter lock held.
template <class T>
boost::future<T> pyFutToZeb(pybind11::object& pyFuture) {
    namespace py = pybind11;
    py::object addDoneCallback = pyFuture.attr("add_done_callback");
    auto promise = std::make_shared<boost::promise<T>>();
    {
        py::cpp_function callback([promise](py::object done) {
            try {
                py::object result = done.attr("result")();
                promise->set_value(result.cast<T>());
            } catch (...) {
                promise->set_exception(boost::current_exception());
            }
        });
        addDoneCallback(std::move(callback));
    }
    return promise->get_future();
}

/// One exception chosen by a Python exception's "_cpp_exception_factory":
/// `throwException` throws it.
class ZebPythonExceptionObject {
public:
    virtual void throwException() = 0;
    virtual ~ZebPythonExceptionObject() = default;
};

class ZebPythonExceptionObjectPtr {
public:
    ZebPythonExceptionObjectPtr() = default;
    explicit ZebPythonExceptionObjectPtr(std::unique_ptr<ZebPythonExceptionObject> p) : ptr(std::move(p)) {}
    ZebPythonExceptionObjectPtr(ZebPythonExceptionObjectPtr&&) noexcept = default;
    ZebPythonExceptionObjectPtr& operator=(ZebPythonExceptionObjectPtr&&) noexcept = default;

    /// Throws the held exception; an empty holder has nothing to say but
    /// that something failed.
    [[noreturn]] void throwException() {
        if (!ptr) throw std::runtime_error("Python implementation exception handler - unknown error");
        ptr->throwException();
        throw std::runtime_error("Python implementation exception handler - unknown error");
    }

    std::unique_ptr<ZebPythonExceptionObject> ptr;
};

}  // namespace orv::zeb::bindings

namespace orv::zeb::bindings::rr {

/// Python base of every request/reply client class: the client's connection
/// operations, reached through the delegate that owns the client.
class ClientRrEntityBaseDelegate {
public:
    virtual void close() = 0;
    virtual FutureDelegate<void, void> asyncConnect() = 0;
    virtual orv::zeb::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> const& listener) = 0;
    virtual std::shared_ptr<orv::zeb::Zeb> getZeb() const = 0;
    virtual ~ClientRrEntityBaseDelegate() = default;
};

}  // namespace orv::zeb::bindings::rr
