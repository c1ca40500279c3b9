#pragma once

// Members of the data class and the publisher classes of a structure.

#include <vedovezu/bindings.hpp>

namespace m2tavrin {

/// The data class's value, copy, key, data-access, factory, filter, entity
/// and vector members, in their order of attachment.
template <class T, class Class>
void addDataClassMembers(Class&) {}

template <class T, class Class>
void addInstancePublisherMembers(Class&) {}

template <class T, class Class>
void addPublisherMembers(Class&) {}

}  // namespace m2tavrin
