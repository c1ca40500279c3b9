// Test-only module of the Tavrin tests: reaches what Python cannot see
// directly. It names the classes registered for native types, and calls the
// services that a recording server received the way a middleware server
// would: from a native thread the interpreter has never seen, without the
// interpreter lock.

#include <vedovezu/bindings.hpp>

#include "null_zeb.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <typeinfo>
#include <vector>

#include <pybind11/stl.h>

#include <m2Types/M2.hpp>
#include <network/uri.hpp>
#include <vedovezu/recordingServer.hpp>
#include <zeb/exceptions.hpp>
#include <zeb/rr.hpp>
#include <zeb/shared_vector.hpp>
#include <zeb/zeb.hpp>

namespace py = pybind11;
namespace b = orv::zeb::bindings;

namespace {

py::object registeredClass(std::string const& kind) {
    static std::map<std::string, std::type_info const*> const types = {
        {"WexFactory", &typeid(orv::zeb::WexFactory)},
        {"Zeb", &typeid(orv::zeb::Zeb)},
        {"uri", &typeid(network::uri)},
        {"RrQoSList", &typeid(std::vector<std::shared_ptr<orv::zeb::rr::qos::QoS>>)},
        {"Server", &typeid(orv::zeb::rr::Server)},
        {"ListenerRegistration", &typeid(orv::zeb::rr::ListenerRegistration)},
        {"FutureVoid", &typeid(b::FutureDelegate<void, void>)},
        {"FutureBool", &typeid(b::FutureDelegate<bool, bool>)},
        {"ClientBase", &typeid(b::rr::ClientRrEntityBaseDelegate)},
        {"double", &typeid(orv::zeb::shared_vector<double const>)},
        {"float", &typeid(orv::zeb::shared_vector<float const>)},
        {"ExceptionPtr", &typeid(b::ZebPythonExceptionObjectPtr)},
    };
    auto const found = types.find(kind);
    if (found == types.end()) throw py::key_error(kind);
    py::handle cls = py::detail::get_type_handle(*found->second, false);
    return cls ? py::reinterpret_borrow<py::object>(cls) : py::none();
}

/// What a call ended with: ("value", bool) or (kind of exception, its text).
using Outcome = std::tuple<std::string, py::object>;

struct Ended {
    std::string kind;
    bool value = false;
    std::string text;
};

/// Runs `call` and sorts out how it ended; runs without the lock, on the
/// thread it is called on. A Python error's text is read under the lock.
template <class Call>
Ended classify(Call&& call) {
    Ended ended;
    try {
        ended.value = call();
        ended.kind = "value";
    } catch (py::error_already_set& e) {
        ended.kind = "python";
        b::GatePass pass;
        if (pass) {
            b::InterpreterLock locked;
            ended.text = e.what();
        }
    } catch (py::cast_error const& e) {
        ended = {"cast", false, e.what()};
    } catch (boost::future_error const& e) {
        ended = {e.code().value() == static_cast<int>(boost::future_errc::broken_promise) ? "broken" : "future", false, e.what()};
    } catch (orv::zeb::TimeoutException const& e) {
        ended = {"timeout", false, e.what()};
    } catch (orv::zeb::IllegalStateException const& e) {
        ended = {"illegal", false, e.what()};
    } catch (orv::zeb::ZebException const& e) {
        ended = {"zeb", false, e.what()};
    } catch (std::invalid_argument const& e) {
        ended = {"invalid", false, e.what()};
    } catch (std::runtime_error const& e) {
        ended = {"runtime", false, e.what()};
    } catch (std::exception const& e) {
        ended = {"other", false, e.what()};
    }
    return ended;
}

Outcome toPython(Ended const& ended) {
    if (ended.kind == "value") return {ended.kind, py::bool_(ended.value)};
    return {ended.kind, py::str(ended.text)};
}

/// The arguments of one of the interfaces the tests call, converted from
/// Python before the call leaves the interpreter.
struct Arguments {
    std::vector<double> numbers;
    orv::zeb::shared_vector<double const> doubles;
    orv::zeb::shared_vector<float const> floats;
};

Arguments convert(std::string const& iface, py::sequence args) {
    Arguments a;
    if (iface == "PsRpcLegPositionSetpoint") {
        auto values = args[0].cast<std::vector<double>>();
        a.doubles = orv::zeb::shared_vector<double const>(values.begin(), values.end());
    } else if (iface == "WhRpcDeadZoneCalibration") {
        auto values = args[0].cast<std::vector<float>>();
        a.floats = orv::zeb::shared_vector<float const>(values.begin(), values.end());
    } else {
        for (auto item : args) a.numbers.push_back(item.cast<double>());
    }
    return a;
}

/// Calls the synchronous (`async` false) or asynchronous service registered
/// under `name` on a native thread. An asynchronous result is waited for at
/// most `timeoutSeconds`; still pending gives ("pending", None).
Outcome callService(b::RecordingServer& server, std::string const& name, std::string const& iface, bool async,
                    py::sequence args, double timeoutSeconds) {
    Arguments const a = convert(iface, args);
    std::shared_ptr<orv::zeb::rr::RrEntity> service = server.service(name);
    auto const& n = a.numbers;
    Ended ended;
    {
        orv::zeb::bindings::Unlocked unlocked;
        std::thread worker([&] {
            ended = classify([&]() -> bool {
                boost::future<bool> future;
                if (!async) {
                    if (iface == "OpRpcSystemStop")
                        return dynamic_cast<m2Types::OpRpcSystemStop&>(*service).RPC_Stop(n.at(0) != 0);
                    if (iface == "OpRpcSystemBuiltInTest")
                        return dynamic_cast<m2Types::OpRpcSystemBuiltInTest&>(*service).RPC_BuiltInTest(
                            static_cast<unsigned char>(n.at(0)), static_cast<short>(n.at(1)),
                            static_cast<short>(n.at(2)));
                    if (iface == "PsRpcLegPositionSetpoint")
                        return dynamic_cast<m2Types::PsRpcLegPositionSetpoint&>(*service).RPC_LegPositionSetpoint(
                            a.doubles);
                    if (iface == "WhRpcDeadZoneCalibration")
                        return dynamic_cast<m2Types::WhRpcDeadZoneCalibration&>(*service).RPC_DeadZoneCalibration(
                            a.floats);
                    if (iface == "WhRpcDeadZoneCalibrationAds") {
                        auto f = [&](int i) { return static_cast<float>(n.at(i)); };
                        return dynamic_cast<m2Types::WhRpcDeadZoneCalibrationAds&>(*service)
                            .RPC_DeadZoneCalibrationAds(n.at(0) != 0, f(1), f(2), f(3), f(4), f(5), f(6), f(7), f(8),
                                                        f(9), f(10), f(11), f(12), f(13), f(14), f(15));
                    }
                    throw std::invalid_argument("no test call for " + iface);
                }
                if (iface == "OpRpcSystemStop")
                    future = dynamic_cast<m2Types::AsyncOpRpcSystemStop&>(*service).RPC_Stop(n.at(0) != 0);
                else if (iface == "PsRpcLegPositionSetpoint")
                    future = dynamic_cast<m2Types::AsyncPsRpcLegPositionSetpoint&>(*service).RPC_LegPositionSetpoint(
                        a.doubles);
                else
                    throw std::invalid_argument("no asynchronous test call for " + iface);
                auto const limit = boost::chrono::milliseconds(static_cast<long>(timeoutSeconds * 1000));
                if (future.wait_for(limit) != boost::future_status::ready) throw std::out_of_range("pending");
                return future.get();
            });
        });
        worker.join();
    }
    if (ended.kind == "other" && ended.text == "pending") return {"pending", py::none()};
    return toPython(ended);
}

/// True when the client delegate base of a Python client object lies at the
/// address of the whole delegate, which the holder of the object assumes.
bool baseAtObjectAddress(b::rr::ClientRrEntityBaseDelegate& base) {
    return static_cast<void*>(&base) == dynamic_cast<void*>(&base);
}

/// Drops the service of `name` on a native thread without the lock.
void dropOnNativeThread(b::RecordingServer& server, std::string const& name) {
    orv::zeb::bindings::Unlocked unlocked;
    std::thread([&] { server.drop(name); }).join();
}

/// Keeps the server until the process exits, after the interpreter is gone.
void keepUntilExit(std::shared_ptr<b::RecordingServer> server) {
    static std::vector<std::shared_ptr<b::RecordingServer>> kept;
    kept.push_back(std::move(server));
}

/// A middleware instance that makes no client and records what each client
/// request asked for: library name, type name, URI and properties.
class NoClientZeb : public m2test::NullZeb {
public:
    explicit NoClientZeb(Properties defaults) : NullZeb(std::move(defaults)) {}

    void* getClient(std::string libraryName, std::string typeName, std::string uri,
                    std::vector<std::shared_ptr<orv::zeb::rr::qos::QoS>> const&, Properties properties) override {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.emplace_back(std::move(libraryName), std::move(typeName), std::move(uri), std::move(properties));
        return nullptr;
    }

    using Request = std::tuple<std::string, std::string, std::string, Properties>;
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

/// An exception object that throws nothing when asked to.
class SilentException : public b::ZebPythonExceptionObject {
public:
    void throwException() override {}
};

/// A server that refuses every registration and keeps nothing.
class RefusingServer : public orv::zeb::rr::Server {
public:
    void registerService(std::string const&, std::shared_ptr<orv::zeb::rr::RrEntity>, std::string,
                         std::string) override {
        throw orv::zeb::ZebException("registration refused");
    }
};

}  // namespace

PYBIND11_MODULE(tavrin_testing, m) {
    py::module_::import("vedovezu");
    // Threads coming back from calls made without the lock stop at this
    // module's exit gate once the interpreter exits.
    orv::zeb::bindings::installExitHook();
    m.def("registeredClass", &registeredClass);
    m.def("callService", &callService, py::arg("server"), py::arg("name"), py::arg("iface"), py::arg("async_"),
          py::arg("args"), py::arg("timeout") = 5.0);
    m.def("dropOnNativeThread", &dropOnNativeThread);
    m.def("baseAtObjectAddress", &baseAtObjectAddress);
    m.def("keepUntilExit", &keepUntilExit);
    m.def("emptyExceptionHolder", [] { return b::ZebPythonExceptionObjectPtr(); });
    m.def("silentExceptionHolder",
          [] { return b::ZebPythonExceptionObjectPtr(std::make_unique<SilentException>()); });
    py::class_<NoClientZeb, orv::zeb::Zeb, std::shared_ptr<NoClientZeb>>(m, "NoClientZeb")
        .def(py::init<std::map<std::string, std::string>>())
        .def("requests", &NoClientZeb::requests);
    py::class_<RefusingServer, orv::zeb::rr::Server, std::shared_ptr<RefusingServer>>(m, "RefusingServer")
        .def(py::init<>());
}
