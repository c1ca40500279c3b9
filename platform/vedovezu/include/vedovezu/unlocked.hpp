#pragma once

// Calls and destruction without the interpreter lock, for this module and
// the package modules built on it.
//
// Some middleware objects close, wait or join in their destructors: a
// listener registration waits for a running listener, a subscription for a
// delivery in progress, a middleware instance for its transport threads.
// Those threads may be waiting for the interpreter lock themselves (to call
// into Python), so destroying such an object while holding the lock can
// deadlock. pybind11 destroys the holder of a Python object with the lock
// held; `destroyWithoutLock` replaces that step for one registered class so
// that the holder is moved out under the lock and destroyed after the lock
// has been given up. The holder type stays what the class was registered
// with.

#include <vedovezu/bindings.hpp>

#include <typeinfo>
#include <utility>

namespace orv::zeb::bindings {

/// True when the calling thread holds the interpreter lock. Unlike
/// PyGILState_Check this stays false once the interpreter has gone. Only
/// this thread's own state is looked at: the state of the thread that holds
/// the lock may be another thread's, ending at this moment.
inline bool holdsInterpreterLock() noexcept {
    PyThreadState* const mine = PyGILState_GetThisThreadState();
    return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

/// True while the interpreter is shutting down or after it has gone: a
/// thread that does not hold the lock must not try to take it any more.
inline bool interpreterGone() noexcept { return _Py_IsFinalizing() != 0 || Py_IsInitialized() == 0; }

/// Runs `work` without the interpreter lock: released around it when the
/// calling thread holds it, run as it is otherwise. Never takes the lock
/// itself, so it is safe on any thread (destructors included) and after the
/// interpreter has gone. The thread that finalises the interpreter keeps the
/// lock: a daemon thread waiting for it would be ended inside native code.
template <class Work>
void withoutInterpreterLock(Work&& work) {
    if (holdsInterpreterLock() && _Py_IsFinalizing() == 0) {
        Unlocked unlocked;
        work();
    } else {
        work();
    }
}

/// Drops a Python reference from any thread: under the interpreter lock,
/// taken through the module's exit gate when this thread lacks it. Once the
/// interpreter exits the reference is left to it (leaked), since the lock
/// cannot be asked for safely any more.
inline void dropReference(pybind11::object& object) noexcept {
    if (!object) return;
    if (holdsInterpreterLock()) {
        object = pybind11::object();
        return;
    }
    GatePass pass;
    if (!pass || interpreterGone()) {
        (void)object.release();
        return;
    }
    InterpreterLock locked;
    dropInside(object);
}

/// Destroys `holder` (any owning handle) with the interpreter lock released
/// when the calling thread holds it.
template <class Holder>
void releaseWithoutLock(Holder&& holder) noexcept {
    Holder owned(std::move(holder));
    withoutInterpreterLock([&owned] { Holder gone(std::move(owned)); });
}

namespace detail {

template <class Type, class Holder>
void deallocWithoutLock(pybind11::detail::value_and_holder& v_h) {
    // As pybind11's own: a pending Python error is set aside while the
    // native destructor runs.
    pybind11::error_scope scope;
    if (v_h.holder_constructed()) {
        Holder holder(std::move(v_h.holder<Holder>()));
        v_h.holder<Holder>().~Holder();
        v_h.set_holder_constructed(false);
        v_h.value_ptr() = nullptr;
        releaseWithoutLock(std::move(holder));
    } else {
        pybind11::detail::call_operator_delete(v_h.value_ptr<Type>(), v_h.type->type_size, v_h.type->type_align);
        v_h.value_ptr() = nullptr;
    }
}

}  // namespace detail

/// Makes Python objects of the class `cls` destroy their native object with
/// the interpreter lock released. Call right after registering the class.
template <class Class>
void destroyWithoutLock(Class& cls) {
    using Type = typename Class::type;
    using Holder = typename Class::holder_type;
    (void)cls;
    pybind11::detail::type_info* info = pybind11::detail::get_type_info(typeid(Type));
    if (info == nullptr) pybind11::pybind11_fail("destroyWithoutLock: class not registered");
    info->dealloc = &detail::deallocWithoutLock<Type, Holder>;
}

}  // namespace orv::zeb::bindings
