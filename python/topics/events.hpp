#pragma once

// The work behind the members of "<T>DataEvent", "<T>DataEventFilter" and
// "<T>LoanedDataEntity". All of them run with the interpreter lock held and
// none waits: events, filters and loans have no locks of their own.

#include <vedovezu/bindings.hpp>

#include <memory>
#include <set>

#include <zeb/ps.hpp>

namespace m2tavrin::handlers {

namespace ps = orv::zeb::ps;

// ---- data events ------------------------------------------------------

template <class T>
bool hasValidData(ps::DataEvent<T> const& event) {
    return event.hasValidData();
}

template <class T>
ps::InstanceState getInstanceState(ps::DataEvent<T> const& event) {
    return event.getInstanceState();
}

template <class T>
ps::InstanceEvent getInstanceEvent(ps::DataEvent<T> const& event) {
    return event.getInstanceEvent();
}

/// The sample, shared with the event.
template <class T>
std::shared_ptr<T> getData(ps::DataEvent<T> const& event) {
    return event.getData();
}

template <class T>
double getSourceTimestamp(ps::DataEvent<T> const& event) {
    return event.getSourceTimestamp();
}

// ---- filters ----------------------------------------------------------
// A builder changes the filter and returns a copy of it after the change.

template <class T>
ps::DataEventFilter<T> setInstance(ps::DataEventFilter<T>& filter, std::shared_ptr<T> const& instance) {
    filter.instance = instance;
    return filter;
}

template <class T>
ps::DataEventFilter<T> setInstanceState(ps::DataEventFilter<T>& filter, ps::InstanceState state) {
    filter.instanceState = state;
    return filter;
}

template <class T>
ps::DataEventFilter<T> setInstanceEvents(ps::DataEventFilter<T>& filter, std::set<ps::InstanceEvent>& events) {
    filter.instanceEvents = events;
    return filter;
}

template <class T>
std::shared_ptr<T> getInstance(ps::DataEventFilter<T> const& filter) {
    return filter.instance;
}

template <class T>
ps::InstanceState getFilterInstanceState(ps::DataEventFilter<T> const& filter) {
    return filter.instanceState;
}

template <class T>
std::set<ps::InstanceEvent> getInstanceEvents(ps::DataEventFilter<T> const& filter) {
    return filter.instanceEvents;
}

// ---- loans ------------------------------------------------------------

/// The lent sample, sharing ownership of the loan: what a script keeps of
/// it (the object, or a filter it was given to) keeps the loan, and so the
/// sample, alive.
template <class T>
std::shared_ptr<T> getLoanedData(std::shared_ptr<ps::LoanedDataEntity<T>> const& loan) {
    if (!loan) throw pybind11::reference_cast_error();
    return std::shared_ptr<T>(loan, &loan->getData());
}

template <class T>
void closeLoan(ps::LoanedDataEntity<T>& loan) {
    loan.close();
}

}  // namespace m2tavrin::handlers
