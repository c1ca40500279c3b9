#pragma once

// The Python face of one interface, as its generated registration puts it
// together: the client factory functions, the client classes and the
// service registration functions.

#include <vedovezu/bindings.hpp>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <network/uri.hpp>
#include <zeb/rr.hpp>
#include <zeb/typeTraits.hpp>
#include <zeb/zeb.hpp>

#include <vedovezu/unlocked.hpp>

#include "rr/clientDelegate.hpp"

namespace m2tavrin::rr {

using RrQoSList = std::vector<std::shared_ptr<orv::zeb::rr::qos::QoS>>;
using Properties = std::map<std::string, std::string>;
using DelegatePtr = std::unique_ptr<orv::zeb::bindings::rr::ClientRrEntityBaseDelegate>;

/// staticGetClient, URI object: the lock is released once the arguments
/// are converted, and taken back once the delegate exists.
template <class C, class D>
DelegatePtr staticGetClientUri(orv::zeb::WexFactory& factory, network::uri const& uri, RrQoSList const& qos,
                               Properties const& properties) {
    orv::zeb::bindings::Unlocked unlocked;
    return makeDelegate<D>(factory.getClient<C>(uri.string(), qos, properties));
}

/// staticGetClient, URI text: the lock is released by the call guard.
template <class C, class D>
DelegatePtr staticGetClientText(orv::zeb::WexFactory& factory, std::string const& uri, RrQoSList const& qos,
                                Properties const& properties) {
    return makeDelegate<D>(factory.getClient<C>(uri, qos, properties));
}

inline constexpr char const* staticGetClientDoc = "Return new instance of Client Rr Entity delegate";

/// The two overloads of staticGetClient in the client submodule `m`, the URI
/// object first.
template <class C, class D>
void defStaticGetClient(pybind11::module_& m) {
    namespace py = pybind11;
    m.def("staticGetClient", &staticGetClientUri<C, D>, staticGetClientDoc, py::return_value_policy::move);
    m.def("staticGetClient", &staticGetClientText<C, D>, staticGetClientDoc, py::return_value_policy::move,
          py::call_guard<orv::zeb::bindings::Unlocked>());
}

template <class D>
using ClientClass = pybind11::class_<D, orv::zeb::bindings::rr::ClientRrEntityBaseDelegate, std::unique_ptr<D>>;

/// The client class `name` of delegate D (on ClientDelegate<C>) with its
/// connection methods and service description; the caller adds the method
/// call and, for an array argument, the shape.
template <class D, class C>
ClientClass<D> defClientClass(pybind11::module_& m, char const* name) {
    ClientClass<D> cls(m, name);
    using Base = ClientDelegate<C>;
    cls.def("asyncConnect", &Base::asyncConnect, "Explicit connect request");
    cls.def("close", &Base::close, "Close this instance and release all resources");
    cls.def("registerConnectionListener", &Base::registerConnectionListener, "Register connection listener");
    cls.def("getZeb", &Base::getZeb, "Return reference to the Zeb owning this entity");
    cls.def("serviceDescription", &D::serviceDescription, "Return description of this service in XML format");
    return cls;
}

/// The static shape method of an array argument: the one-element tuple of
/// its size.
template <int N, class Class>
void defShape(Class& cls, char const* name) {
    cls.def_static(name, []() { return std::tuple<int>(N); }, "Return arg0 dimensions");
}

/// registerService for service class Impl of interface I (m2Types::<Iface>
/// with traits <I, true>, or m2Types::Async<Iface> with traits <I, false>).
/// The service object is made under the interpreter lock (it holds a
/// reference to `impl`) and registered without it: a server may wait for
/// running calls while it registers (a host being closed on another thread
/// holds its registrations while it joins its workers), and those calls may
/// wait for the lock.
template <class I, bool B, class Impl>
void registerService(orv::zeb::rr::Server& server, std::string const& name, pybind11::object& impl) {
    std::shared_ptr<orv::zeb::rr::RrEntity> service = std::make_shared<Impl>(impl);
    orv::zeb::bindings::withoutInterpreterLock([&] {
        server.registerService(name, service, std::string(orv::zeb::ZebTypeTraits<I, B>::libraryName),
                               std::string(orv::zeb::ZebTypeTraits<I, B>::name));
    });
}

template <class I, bool B, class Impl>
void defRegisterService(pybind11::module_& m) {
    m.def("registerService", &registerService<I, B, Impl>, "Internal registration of the service");
}

}  // namespace m2tavrin::rr
