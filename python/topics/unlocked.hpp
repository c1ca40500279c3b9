#pragma once

// Letting go of middleware objects without the interpreter lock.
//
// Destroying a publisher, an instance publisher or a subscriber can wait: for
// a publish in progress (the instance publisher's mutex), for a delivery in
// progress (monitored-item handles), for the transport. Python destroys its
// objects with the interpreter lock held, and a delivery thread may be
// waiting for that lock while it holds what the destructor waits for. So the
// classes of these objects release their holder without the lock
// (orv::zeb::bindings::destroyWithoutLock); the holder types stay what they
// are.

#include <vedovezu/bindings.hpp>

#include <memory>

#include <vedovezu/unlocked.hpp>

namespace m2tavrin {

/// Deleter of a shared holder made here from a unique one: its last owner
/// may be a Python object released with the lock held.
template <class Type>
struct UnlockedDelete {
    void operator()(Type* object) const noexcept {
        orv::zeb::bindings::releaseWithoutLock(std::unique_ptr<Type>(object));
    }
};

}  // namespace m2tavrin
