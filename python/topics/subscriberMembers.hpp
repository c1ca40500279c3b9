#pragma once

// Members of the subscriber side of a structure: the data class's static
// subscription methods and the event, filter, loan and subscriber classes.

#include <vedovezu/bindings.hpp>

namespace m2tavrin {

/// The data class's staticSubscribe, staticSubscribeAsync and
/// staticSubscribeAsyncNotifier, attached after its other members.
template <class T, class Class>
void addSubscriptionMethods(Class&) {}

template <class T, class Class>
void addDataEventMembers(Class&) {}

template <class T, class Class>
void addDataEventFilterMembers(Class&) {}

template <class T, class Class>
void addLoanedDataEntityMembers(Class&) {}

template <class T, class Class>
void addSubscriberMembers(Class&) {}

template <class T, class Class>
void addMrvSubscriberMembers(Class&) {}

}  // namespace m2tavrin
