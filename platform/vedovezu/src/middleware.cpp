/*
 * Registers the Python classes of the middleware core: the instance and its factory, parsed URIs,
 * request/reply servers including the recording server for tests, listener registrations, client
 * delegates, data-access clients and sample info. All classes but Uri and SampleInfo are handed to
 * destroyWithoutLock right after registration, so their holders are destroyed with the interpreter
 * lock given up. Factory calls that may load or start a transport run under the Unlocked call
 * guard. Each class sits in its own block, so one `cls` never reaches the next.
 */
#include <vedovezu/bindings.hpp>

#include <map>
#include <memory>
#include <string>

#include <pybind11/stl.h>

#include <network/uri.hpp>
#include <zeb/ps.hpp>
#include <zeb/rr.hpp>
#include <zeb/zeb.hpp>

#include <vedovezu/recordingServer.hpp>
#include <vedovezu/unlocked.hpp>

#include "registration.hpp"

namespace py = pybind11;
namespace b = orv::zeb::bindings;
namespace rr = orv::zeb::rr;

namespace vedovezu {

void registerMiddleware(py::module_& m) {
    {
        py::class_<orv::zeb::Zeb, std::shared_ptr<orv::zeb::Zeb>> cls(
            m, "Zeb", "A middleware instance: makes the entities of the URIs it serves");
        cls.def("getDefaultProperties", &orv::zeb::Zeb::getDefaultProperties,
                "Return a copy of the instance's default properties");
        // The shared_ptr holder stays as registered; only its destruction moves outside the lock,
        // where a middleware instance may join its transport threads.
        b::destroyWithoutLock(cls);
    }
    {
        py::class_<orv::zeb::WexFactory> cls(m, "WexFactory",
                                             "Finds the middleware instance that serves a URI, by its scheme");
        // A factory made from Python starts empty; schemes come from loaded transports or from
        // registerZeb.
        cls.def(py::init<>());
        // Finding an instance may load a transport and start it.
        cls.def("getZeb", &orv::zeb::WexFactory::getZeb, py::arg("uri"),
                py::call_guard<orv::zeb::bindings::Unlocked>(), "Return the middleware instance serving the URI");
        // Runs without the interpreter lock, like getZeb, since the factory's own work needs no
        // Python objects.
        cls.def("registerZeb", &orv::zeb::WexFactory::registerZeb, py::arg("scheme"), py::arg("zeb"),
                py::call_guard<orv::zeb::bindings::Unlocked>(), "Make the instance serve the scheme for this factory");
        b::destroyWithoutLock(cls);
    }
    {
        py::class_<network::uri> cls(m, "Uri", "A parsed absolute URI");
        cls.def(py::init<std::string const&>(), py::arg("text"));
        cls.def("__str__", &network::uri::string);
        // The text goes through Python's repr of a str, so quoting and escaping match what Python
        // prints for the same string.
        cls.def("__repr__", [](network::uri const& self) {
            return "Uri(" + py::repr(py::str(self.string())).cast<std::string>() + ")";
        });
        // With is_operator, comparing a Uri to anything else returns NotImplemented instead of
        // raising TypeError.
        cls.def(
            "__eq__", [](network::uri const& self, network::uri const& other) { return self == other; },
            py::is_operator());
        // Defining __eq__ alone would leave the class unhashable; hashing the text as a Python str
        // makes Uri usable as a dict key or set member.
        cls.def("__hash__", [](network::uri const& self) { return py::hash(py::str(self.string())); });
    }
    {
        // Registered before RecordingServer, which names rr::Server as its base.
        py::class_<rr::Server, std::shared_ptr<rr::Server>> cls(m, "Server", "Registers request/reply services");
        b::destroyWithoutLock(cls);
    }
    {
        // The shared_ptr holder matches its base's.
        py::class_<b::RecordingServer, rr::Server, std::shared_ptr<b::RecordingServer>> cls(
            m, "RecordingServer", "A server that keeps what is registered with it and serves nothing");
        cls.def(py::init<>());
        cls.def("names", &b::RecordingServer::names, "Return the names registered so far, in order");
        cls.def(
            "libraryName", [](b::RecordingServer const& self, std::string const& name) {
                // registration throws std::out_of_range for a name never registered, which
                // pybind11 raises in Python as IndexError; typeName behaves the same.
                return self.registration(name).libraryName;
            },
            py::arg("name"), "Return the library name registered with the service of this name");
        cls.def(
            "typeName", [](b::RecordingServer const& self, std::string const& name) {
                return self.registration(name).typeName;
            },
            py::arg("name"), "Return the type name registered with the service of this name");
        // Unlike libraryName and typeName, an unknown name is a no-op here.
        cls.def("drop", &b::RecordingServer::drop, py::arg("name"), "Forget the service of this name");
        b::destroyWithoutLock(cls);
    }
    {
        // No methods: a registration is only held and dropped, and dropping it waits for a running
        // listener.
        py::class_<rr::ListenerRegistration> cls(
            m, "ListenerRegistration", "Keeps a listener registered; dropping it ends the registration");
        b::destroyWithoutLock(cls);
    }
    {
        py::class_<b::rr::ClientRrEntityBaseDelegate, std::unique_ptr<b::rr::ClientRrEntityBaseDelegate>> cls(
            m, "ClientRrEntityBaseDelegate");
        b::destroyWithoutLock(cls);
    }
    {
        py::class_<rr::da::DataAccessSync> cls(m, "DataAccessSync", "A synchronous data-access client");
        b::destroyWithoutLock(cls);
    }
    {
        py::class_<rr::da::SampleInfo> cls(m, "SampleInfo", "What a data-access read tells about its sample");
        cls.def(py::init<>());
        cls.def_readwrite("sourceTimestamp", &rr::da::SampleInfo::sourceTimestamp,
                          "Source time in seconds since the Unix epoch");
        cls.def_readwrite("valid", &rr::da::SampleInfo::valid);
    }
}

}  // namespace vedovezu
