#pragma once

// Registration of one structure: its eight Python classes in the submodule
// "M2Types", each complete before the next one is created, so that a class
// named in a later signature is already known where the order allows it.

#include <vedovezu/bindings.hpp>

// Before anything that converts a timeout.
#include <vedovezu/timeout.hpp>

#include <memory>
#include <string>

#include <zeb/ps.hpp>

#include "topics/dataMembers.hpp"
#include "topics/subscriberMembers.hpp"
#include "topics/unlocked.hpp"

namespace m2tavrin {

/// Registers the classes of the structure T under its package name `name`.
template <class T>
void registerTopic(pybind11::module_ m, char const* name) {
    namespace py = pybind11;
    namespace ps = orv::zeb::ps;
    std::string const base(name);
    {
        py::class_<T, std::shared_ptr<T>> cls(m, base.c_str());
        addDataClassMembers<T>(cls);
        addSubscriptionMethods<T>(cls);
    }
    // The objects of the other classes can wait when they go (for a publish
    // or a delivery in progress): their holders are released without the lock.
    {
        py::class_<ps::InstancePublisher<T>> cls(m, (base + "InstancePublisher").c_str());
        orv::zeb::bindings::destroyWithoutLock(cls);
        addInstancePublisherMembers<T>(cls, base);
    }
    {
        // InstancePublisher<T> is a virtual base of Publisher<T>: its address
        // within a publisher is found at run time, which pybind11 does only
        // for classes marked as having more than a simple base.
        py::class_<ps::Publisher<T>, ps::InstancePublisher<T>> cls(m, (base + "Publisher").c_str(),
                                                                   py::multiple_inheritance());
        orv::zeb::bindings::destroyWithoutLock(cls);
        addPublisherMembers<T>(cls, base);
    }
    {
        py::class_<ps::DataEvent<T>, std::shared_ptr<ps::DataEvent<T>>> cls(m, (base + "DataEvent").c_str());
        orv::zeb::bindings::destroyWithoutLock(cls);
        addDataEventMembers<T>(cls);
    }
    {
        py::class_<ps::DataEventFilter<T>> cls(m, (base + "DataEventFilter").c_str());
        addDataEventFilterMembers<T>(cls);
    }
    {
        py::class_<ps::LoanedDataEntity<T>, std::shared_ptr<ps::LoanedDataEntity<T>>> cls(
            m, (base + "LoanedDataEntity").c_str());
        orv::zeb::bindings::destroyWithoutLock(cls);
        addLoanedDataEntityMembers<T>(cls);
    }
    {
        py::class_<ps::Subscriber<T>, std::shared_ptr<ps::Subscriber<T>>> cls(m, (base + "Subscriber").c_str());
        orv::zeb::bindings::destroyWithoutLock(cls);
        addSubscriberMembers<T>(cls);
    }
    {
        py::class_<ps::MrvSubscriber<T>> cls(m, (base + "MrvSubscriber").c_str());
        orv::zeb::bindings::destroyWithoutLock(cls);
        addMrvSubscriberMembers<T>(cls);
    }
}

}  // namespace m2tavrin
