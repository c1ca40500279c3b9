// vedovezu_probe: a test-only module that makes the native objects the
// Python tests of "vedovezu" need: futures completed on request, native
// exceptions thrown by kind, and objects whose destruction waits for a
// thread that needs the interpreter lock (a deadlock if they were destroyed
// with the lock held).

#include <vedovezu/bindings.hpp>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include <pybind11/stl.h>

#include <network/uri.hpp>
#include <zeb/exceptions.hpp>
#include <zeb/ps.hpp>
#include <zeb/rr.hpp>
#include <zeb/shared_vector.hpp>
#include <zeb/zeb.hpp>

#include <vedovezu/unlocked.hpp>

#include "null_zeb.hpp"

namespace py = pybind11;
namespace b = orv::zeb::bindings;

namespace {

[[noreturn]] void throwNative(std::string const& kind, std::string const& message) {
    if (kind == "timeout") throw orv::zeb::TimeoutException(message);
    if (kind == "illegal") throw orv::zeb::IllegalStateException(message);
    if (kind == "zeb") throw orv::zeb::ZebException(message);
    if (kind == "runtime") throw std::runtime_error(message);
    throw std::invalid_argument("unknown kind " + kind);
}

boost::exception_ptr nativeError(std::string const& kind, std::string const& message) {
    try {
        throwNative(kind, message);
    } catch (...) {
        return boost::current_exception();
    }
}

// A Python callable shared with native threads: the last owner releases it
// with the interpreter lock, taken through the exit gate for that moment.
using SharedCallable = std::shared_ptr<py::object>;

SharedCallable shareCallable(py::object callable) {
    return SharedCallable(new py::object(std::move(callable)), [](py::object* object) {
        orv::zeb::bindings::dropReference(*object);
        delete object;
    });
}

// Calls the callable on a new thread, which takes the interpreter lock
// through the exit gate, and waits for that thread: a stand-in for a
// listener that is running.
void callOnLockingThread(SharedCallable const& callable) {
    std::thread thread([callable] {
        orv::zeb::bindings::GatePass pass;
        if (!pass) return;
        orv::zeb::bindings::InterpreterLock locked;
        try {
            orv::zeb::bindings::callInside(*callable, py::tuple());
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("vedovezu_probe callback");
        }
    });
    thread.join();
}

class JoiningSubscription final : public orv::zeb::ps::Subscription {
public:
    explicit JoiningSubscription(SharedCallable callable) : callable_(std::move(callable)) {}
    void close() override {
        if (auto callable = std::exchange(callable_, nullptr)) callOnLockingThread(callable);
    }
    ~JoiningSubscription() override { close(); }

private:
    SharedCallable callable_;
};

class ProbeZeb final : public m2test::NullZeb {
public:
    ProbeZeb(Properties defaults, SharedCallable onDestroy) : NullZeb(std::move(defaults)), onDestroy_(std::move(onDestroy)) {}
    ~ProbeZeb() override {
        if (onDestroy_) callOnLockingThread(onDestroy_);
    }

private:
    SharedCallable onDestroy_;
};

// A server subclass registered here, with vedovezu's Server as its base.
class ProbeServer final : public orv::zeb::rr::Server {
public:
    void registerService(std::string const& name, std::shared_ptr<orv::zeb::rr::RrEntity>, std::string,
                         std::string) override {
        last = name;
    }
    std::string last;
};

template <class T>
struct Promise {
    boost::promise<T> promise;
};

}  // namespace

PYBIND11_MODULE(vedovezu_probe, m) {
    py::module_::import("vedovezu");
    // Threads entering Python from native threads, or coming back from
    // calls made without the lock, stop at this module's exit gate once the
    // interpreter exits.
    orv::zeb::bindings::installExitHook();

    py::class_<Promise<bool>>(m, "BoolPromise")
        .def(py::init<>())
        .def("future", [](Promise<bool>& self) {
            return std::make_unique<b::FutureDelegate<bool, bool>>(self.promise.get_future());
        })
        .def("set_value", [](Promise<bool>& self, bool value) { self.promise.set_value(value); })
        .def("set_exception", [](Promise<bool>& self, std::string const& kind, std::string const& message) {
            self.promise.set_exception(nativeError(kind, message));
        });
    py::class_<Promise<void>>(m, "VoidPromise")
        .def(py::init<>())
        .def("future", [](Promise<void>& self) { return b::FutureDelegate<void, void>(self.promise.get_future()); })
        .def("set_value", [](Promise<void>& self) { self.promise.set_value(); })
        .def("set_exception", [](Promise<void>& self, std::string const& kind, std::string const& message) {
            self.promise.set_exception(nativeError(kind, message));
        });

    m.def("fromPythonFuture", [](py::object future) {
        return std::make_unique<b::FutureDelegate<bool, bool>>(b::pyFutToZeb<bool>(future));
    });
    m.def("emptyFuture", [] { return std::make_unique<b::FutureDelegate<bool, bool>>(boost::future<bool>()); });

    m.def("throwNative", &throwNative);
    // What a service does with a Python exception that offers
    // "_cpp_exception_factory": call it through the exception object with
    // the list of its args, move the holder out of the result and throw;
    // answers what arrived.
    m.def("nativeFromException", [](py::object exception) {
        py::list args;
        if (py::hasattr(exception, "args")) args = py::list(exception.attr("args"));
        b::ZebPythonExceptionObjectPtr holder =
            py::move<b::ZebPythonExceptionObjectPtr>(exception.attr("_cpp_exception_factory")(args));
        try {
            holder.throwException();
        } catch (orv::zeb::TimeoutException const& e) {
            return std::make_tuple(std::string("timeout"), std::string(e.what()));
        } catch (orv::zeb::IllegalStateException const& e) {
            return std::make_tuple(std::string("illegal"), std::string(e.what()));
        } catch (orv::zeb::ZebException const& e) {
            return std::make_tuple(std::string("zeb"), std::string(e.what()));
        } catch (std::runtime_error const& e) {
            return std::make_tuple(std::string("runtime"), std::string(e.what()));
        }
        return std::make_tuple(std::string("none"), std::string());
    });

    m.def("emptyExceptionHolder", [] { return b::ZebPythonExceptionObjectPtr(); });

    m.def("registrationJoiningLockingThread", [](py::object callable) {
        SharedCallable shared = shareCallable(std::move(callable));
        return orv::zeb::rr::ListenerRegistration([shared] { callOnLockingThread(shared); });
    });
    m.def("subscriptionJoiningLockingThread", [](py::object callable) {
        return std::unique_ptr<orv::zeb::ps::Subscription>(
            std::make_unique<JoiningSubscription>(shareCallable(std::move(callable))));
    });
    m.def(
        "zebJoiningLockingThread",
        [](std::map<std::string, std::string> defaults, py::object callable) {
            SharedCallable shared = callable.is_none() ? nullptr : shareCallable(std::move(callable));
            return std::shared_ptr<orv::zeb::Zeb>(std::make_shared<ProbeZeb>(std::move(defaults), std::move(shared)));
        },
        py::arg("defaults"), py::arg("onDestroy") = py::none());

    py::class_<ProbeServer, orv::zeb::rr::Server, std::shared_ptr<ProbeServer>>(m, "ProbeServer")
        .def(py::init<>())
        .def_readonly("last", &ProbeServer::last);
    m.def("registerWith", [](orv::zeb::rr::Server& server, std::string const& name, std::string const& library,
                             std::string const& type) {
        server.registerService(name, std::make_shared<orv::zeb::rr::RrEntity>(), library, type);
    });

    m.def("echoDoubles", [](orv::zeb::shared_vector<double const> const& v) { return v; });
    m.def("uint16s", [](std::size_t n) {
        orv::zeb::shared_vector<unsigned short> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned short>(65535 - i);
        return orv::zeb::freeze(std::move(v));
    });
    m.def("uriText", [](network::uri const& uri) { return uri.string(); });
    m.def("replyTimes", [](std::vector<std::shared_ptr<orv::zeb::rr::qos::QoS>> const& list) {
        py::list durations;
        for (auto const& qos : list)
            if (auto const* reply = dynamic_cast<orv::zeb::rr::qos::ReplyTime const*>(qos.get()))
                durations.append(reply->getDuration().count());
        return durations;
    });
}
