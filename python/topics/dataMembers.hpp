#pragma once

// Members of the data class and the publisher classes of a structure.
//
// The handlers manage the interpreter lock themselves: inputs are converted
// and copied with it held, it is released around every middleware call that
// can wait (publishing, closing, creating entities through the transport),
// and taken back before any Python object is built. Registration therefore
// adds no call guards.

#include <vedovezu/bindings.hpp>

#include <vedovezu/timeout.hpp>

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <network/uri.hpp>
#include <zeb/ps.hpp>
#include <zeb/rr.hpp>
#include <zeb/typeTraits.hpp>
#include <zeb/zeb.hpp>

#include "topics/unlocked.hpp"
#include "topics/value.hpp"

namespace m2tavrin {

using QoSList = std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>>;

namespace detail {

/// The result of a data-access object's "ref()": the caller keeps it for as
/// long as it uses the client, which may be owned by nothing else.
inline pybind11::object dataAccessRef(pybind11::object& dataAccess) { return dataAccess.attr("ref")(); }

inline orv::zeb::rr::da::DataAccess& dataAccessClient(pybind11::object const& client) {
    return client.cast<orv::zeb::rr::da::DataAccessSync&>();
}

/// Makes an entity with one of WexFactory's typed factories, without the
/// interpreter lock: the middleware may wait for the transport, whose client
/// thread may be waiting for the lock. The QoS list belongs to a Python
/// object that another thread may change meanwhile, so the call gets a copy.
template <class Made, class Make>
Made makeEntityUnlocked(orv::zeb::WexFactory& factory, std::string const& uri, QoSList const& qos,
                        orv::zeb::Zeb::Properties const& properties, Make make) {
    QoSList const qosCopy(qos);
    orv::zeb::bindings::Unlocked unlocked;
    return (factory.*make)(uri, qosCopy, properties);
}

/// A subscriber's shared holder, whose last owner deletes it without the lock.
template <class T>
std::shared_ptr<orv::zeb::ps::Subscriber<T>> sharedSubscriber(std::unique_ptr<orv::zeb::ps::Subscriber<T>> made) {
    if (!made) return {};
    return std::shared_ptr<orv::zeb::ps::Subscriber<T>>(made.release(),
                                                        UnlockedDelete<orv::zeb::ps::Subscriber<T>>());
}

template <class Result>
struct Pass {
    Result operator()(Result made) const { return made; }
};

template <class T>
struct Share {
    std::shared_ptr<orv::zeb::ps::Subscriber<T>> operator()(std::unique_ptr<orv::zeb::ps::Subscriber<T>> made) const {
        return sharedSubscriber<T>(std::move(made));
    }
};

/// The two overloads of one static topic factory: URI object first, text
/// second. `Finish` turns the factory's unique pointer into the holder.
template <class Made, class Finish, class Class, class Make>
void defFactory(Class& cls, char const* name, char const* doc, Make make) {
    using Result = decltype(Finish()(std::declval<Made>()));
    cls.def_static(
        name,
        [make](orv::zeb::WexFactory& factory, network::uri& uri, QoSList const& qos,
               orv::zeb::Zeb::Properties const& properties) -> Result {
            std::string const text(uri.string());
            return Finish()(makeEntityUnlocked<Made>(factory, text, qos, properties, make));
        },
        doc);
    cls.def_static(
        name,
        [make](orv::zeb::WexFactory& factory, std::string const& uri, QoSList const& qos,
               orv::zeb::Zeb::Properties const& properties) -> Result {
            return Finish()(makeEntityUnlocked<Made>(factory, uri, qos, properties, make));
        },
        doc);
}

/// The raw entity of a middleware creation operation, owned at once.
template <class T>
std::shared_ptr<T> ownEntity(void* made) {
    T* const entity = static_cast<T*>(made);
    try {
        return std::shared_ptr<T>(entity);
    } catch (...) {
        delete entity;
        throw;
    }
}

}  // namespace detail

/// The data class's value, copy, key, data-access, factory, filter, entity
/// and vector members, in their order of attachment.
template <class T, class Class>
void addDataClassMembers(Class& cls) {
    namespace py = pybind11;
    namespace ps = orv::zeb::ps;
    namespace da = orv::zeb::rr::da;
    using Traits = orv::zeb::ZebTypeTraits<T, true>;
    using orv::zeb::WexFactory;

    addValueMembers<T>(cls);

    cls.def(
        "clone", [](T const& self) { return std::shared_ptr<T>(self.clone()); }, "Create clone of this instance");
    cls.def(
        "cloneKey", [](T const& self) { return std::shared_ptr<T>(self.cloneKey()); },
        "Create clone of this instance, only key fields are copied");
    cls.def(
        "keyEquals", [](T const& self, T const& other) { return self.keyEquals(other); },
        "Test equality of key with another instance and return boolean result");
    cls.def(
        "hasKey", [](T const& self) { return self.hasKey(); }, "Check whether entity has a key");
    cls.def(
        "_internalReadDa",
        [](T& self, py::object& dataAccess, da::SampleInfo& info) {
            py::object const client = detail::dataAccessRef(dataAccess);
            detail::dataAccessClient(client).read(self, info);
        },
        "read instance value trough DataAccess client");
    cls.def(
        "_internalWriteDa",
        [](T& self, py::object& dataAccess) {
            py::object const client = detail::dataAccessRef(dataAccess);
            detail::dataAccessClient(client).write(self);
        },
        "write instance value trough DataAccess client");

    detail::defFactory<std::unique_ptr<ps::Subscriber<T>>, detail::Share<T>>(
        cls, "staticGetSubscriber", "Factory method, returning new instance of the Subscriber",
        &WexFactory::template getSubscriber<T>);
    detail::defFactory<std::unique_ptr<ps::Publisher<T>>, detail::Pass<std::unique_ptr<ps::Publisher<T>>>>(
        cls, "staticGetPublisher", "Factory method, returning new instance of the Publisher",
        &WexFactory::template getPublisher<T>);
    detail::defFactory<std::unique_ptr<ps::MrvSubscriber<T>>, detail::Pass<std::unique_ptr<ps::MrvSubscriber<T>>>>(
        cls, "staticGetMrvSubscriber", "Factory method, returning new instance of the MrvSubscriber",
        &WexFactory::template getMrvSubscriber<T>);

    cls.def_static(
        "staticGetDataEventFilter", []() { return std::make_unique<ps::DataEventFilter<T>>(); },
        "Factory method, returning new instance of DataEventFilter");
    cls.def_static(
        "staticCreateDataEntity",
        [](orv::zeb::Zeb& zeb) {
            std::string const typeName(Traits::name);
            std::string const libraryName(Traits::libraryName);
            return detail::ownEntity<T>(zeb.createDataEntity(libraryName, typeName));
        },
        "Create new instance of the DataEntity");
    cls.def_static(
        "staticCreateDataEntityDa",
        [](py::object& dataAccess) {
            py::object const client = detail::dataAccessRef(dataAccess);
            da::DataAccess& access = detail::dataAccessClient(client);
            std::string const libraryName(Traits::libraryName);
            std::string const typeName(Traits::name);
            return detail::ownEntity<T>(access.createDataEntity(libraryName, typeName));
        },
        py::return_value_policy::take_ownership, "Create new instance of the DataEntity trough DataAccess client");
    cls.def_static(
        "staticMakeVector", []() { return std::vector<std::shared_ptr<T>>(); },
        "Return new empty vector container for DataEntity");
}

/// "<T>InstancePublisher": createDataEntity, close, publish,
/// publishWithTimestamp, getZeb. `name` is the structure's name.
template <class T, class Class>
void addInstancePublisherMembers(Class& cls, std::string const& name) {
    namespace py = pybind11;
    using InstancePublisher = orv::zeb::ps::InstancePublisher<T>;

    // A publisher prepares the sample's OPC UA form inside the sample while it
    // writes, so it gets a copy of its own, made with the lock held: neither
    // another publish of the same sample nor a setValue0 can reach that copy.
    // Arrays share their buffer, which nobody writes.
    cls.def(
        "createDataEntity",
        [](InstancePublisher& self) {
            orv::zeb::bindings::Unlocked unlocked;
            return self.createDataEntity();
        },
        ("Create new " + name + " instance").c_str());
    cls.def(
        "close",
        [](InstancePublisher& self) {
            orv::zeb::bindings::Unlocked unlocked;
            self.close();
        },
        "Close this instance of the publisher");
    cls.def(
        "publish",
        [](InstancePublisher& self, T const& sample, std::chrono::milliseconds const& timeout) {
            std::unique_ptr<T> const own = sample.clone();
            orv::zeb::bindings::Interruptible interruptible;
            self.publish(*own, timeout);
        },
        "Publish data instance or raise TimeoutException on timeout");
    cls.def(
        "publishWithTimestamp",
        [](InstancePublisher& self, double timestamp, T const& sample, std::chrono::milliseconds const& timeout) {
            std::unique_ptr<T> const own = sample.clone();
            orv::zeb::bindings::Interruptible interruptible;
            self.publish(timestamp, *own, timeout);
        },
        "Publish data instance with user supplied timestamp or raise TimeoutException on timeout");
    cls.def(
        "getZeb",
        [](InstancePublisher const& self) {
            orv::zeb::bindings::Unlocked unlocked;
            return self.getZeb();
        },
        "Return reference to the corresponding ZEB instance");
}

/// "<T>Publisher": createInstancePublisher. `name` is the structure's name.
template <class T, class Class>
void addPublisherMembers(Class& cls, std::string const& name) {
    namespace py = pybind11;
    namespace ps = orv::zeb::ps;
    cls.def(
        "createInstancePublisher",
        [](ps::Publisher<T>& self, T& instance) {
            std::unique_ptr<T> const own = instance.clone();
            orv::zeb::bindings::Unlocked unlocked;
            return self.createInstancePublisher(*own);
        },
        ("Create new instance of the Instance Publisher for " + name).c_str());
}

}  // namespace m2tavrin
