/*
 * Defines the Python members of the subscriber side of one structure T on classes that
 * registerTopic has already created, each function taking one class and binding names to handlers
 * in events.hpp and reads.hpp. Several names are bound twice, as a method and as a property over
 * the same handler, so both forms always give the same result. The filter's handlers double as
 * property getters and setters.
 */
#pragma once

// Members of the subscriber side of a structure: the data class's static
// subscription methods and the event, filter, loan and subscriber classes.
// The handlers manage the interpreter lock themselves, so no member carries
// a call guard.

#include <vedovezu/bindings.hpp>

#include <pybind11/stl.h>

#include "topics/callbacks.hpp"
#include "topics/events.hpp"
#include "topics/reads.hpp"

namespace m2tavrin {

/// The data class's staticSubscribe, staticSubscribeAsync and
/// staticSubscribeAsyncNotifier, attached after its other members.
template <class T, class Class>
void addSubscriptionMethods(Class& cls) {
    // Runs on every call, so once for each structure that registerTopic registers.
    detail::installExitHook();
    cls.def_static("staticSubscribe", &handlers::staticSubscribe<T>, "Subscribe to events to be polled");
    cls.def_static("staticSubscribeAsync", &handlers::staticSubscribeAsync<T>, "Subscribe to events asynchronously");
    // Can raise while subscribing: after dropping the new handle, the handler rethrows a notifier
    // failure or raises std::bad_function_call for an empty callable.
    cls.def_static("staticSubscribeAsyncNotifier", &handlers::staticSubscribeAsyncNotifier<T>,
                   "Subscribe to new data events asynchronously");
}

template <class T, class Class>
void addDataEventMembers(Class& cls) {
    cls.def("hasValidData", &handlers::hasValidData<T>, "Return indication whether event instance holds valid data");
    cls.def("getInstanceState", &handlers::getInstanceState<T>, "Return instance state");
    cls.def("getInstanceEvent", &handlers::getInstanceEvent<T>, "Return instance event");
    cls.def("getData", &handlers::getData<T>, "Return data instance");
    cls.def("getSourceTimestamp", &handlers::getSourceTimestamp<T>, "Return sample timestamp");
    // The sample is shared with the event, so it stays valid after the event object is dropped.
    cls.def_property_readonly("data", &handlers::getData<T>, "Data property");
    cls.def_property_readonly("event", &handlers::getInstanceEvent<T>, "Event property");
    cls.def_property_readonly("state", &handlers::getInstanceState<T>, "State property");
    cls.def_property_readonly("sourceTimestamp", &handlers::getSourceTimestamp<T>, "SourceTimestamp property");
}

template <class T, class Class>
void addDataEventFilterMembers(Class& cls) {
    // Each setter changes the filter in place and also returns a copy, so
    // f.setInstance(k).setInstanceState(s) gives f the instance k, while only the returned copy
    // gets the state s.
    cls.def("setInstance", &handlers::setInstance<T>, "Set filter instance");
    cls.def("setInstanceState", &handlers::setInstanceState<T>, "Set filter instance state");
    cls.def("setInstanceEvents", &handlers::setInstanceEvents<T>, "Set filter instance events");
    cls.def("getInstance", &handlers::getInstance<T>, "Return filter instance");
    // Bound to the filter's own handler, which returns the stored field, not a state derived from
    // an instance queue.
    cls.def("getInstanceState", &handlers::getFilterInstanceState<T>, "Return filter instance state");
    cls.def("getInstanceEvents", &handlers::getInstanceEvents<T>, "Return Filter instance events");
    cls.def_property("instance", &handlers::getInstance<T>, &handlers::setInstance<T>, "Topic instance property");
    cls.def_property("state", &handlers::getFilterInstanceState<T>, &handlers::setInstanceState<T>,
                     "Instance state property");
    cls.def_property("events", &handlers::getInstanceEvents<T>, &handlers::setInstanceEvents<T>,
                     "Instance events property");
}

template <class T, class Class>
void addLoanedDataEntityMembers(Class& cls) {
    // Takes the loan's shared holder, so the returned sample keeps the loan alive; a null loan
    // raises a reference cast error.
    cls.def("getData", &handlers::getLoanedData<T>, "Return loaned data entity");
    cls.def("close", &handlers::closeLoan<T>, "Close and shutdown this instance");
}

template <class T, class Class>
void addSubscriberMembers(Class& cls) {
    cls.def("close", &handlers::close<T>);
    cls.def("createDataEntity", &handlers::createDataEntity<T>, "Create new data entity");
    cls.def("read", &handlers::read<T>, "read up to given number of samples, 0 = read all");
    cls.def("readInstance", &handlers::readInstance<T>, "read instance");
    // Writes the found instance into the object passed as the third argument and returns whether
    // the read succeeded.
    cls.def("readInstanceValue", &handlers::readInstanceValue<T>, "read instance value");
    cls.def("loanedRead", &handlers::loanedRead<T>, "loaned read");
    cls.def("loanedReadInstance", &handlers::loanedReadInstance<T>, "loaned read instance");
    // The timeout is a datetime.timedelta or a float of seconds; an int matches no signature.
    cls.def("readDataEvents", &handlers::readDataEvents<T>, "read data events");
    cls.def("poll", &handlers::poll<T>, "synchronous poll for events");
}

template <class T, class Class>
void addMrvSubscriberMembers(Class& cls) {
    cls.def("close", &handlers::closeMrv<T>, "close MRV subscriber and release all resources");
    // Waits up to the timeout without the interpreter lock, and Ctrl-C can interrupt it on the
    // main thread.
    cls.def("readMostRecent", &handlers::readMostRecent<T>, "read most recent values");
}

}  // namespace m2tavrin
