#pragma once

// What a native thread may ask of the interpreter before it touches it.

#include <vedovezu/bindings.hpp>

namespace m2tavrin::rr {

/// True when the calling thread holds the interpreter lock. Unlike
/// PyGILState_Check this stays false once the interpreter has gone.
inline bool holdsInterpreterLock() noexcept {
    PyThreadState* const current = _PyThreadState_UncheckedGet();
    return current != nullptr && current->thread_id == PyThread_get_thread_ident();
}

/// True while the interpreter is shutting down or after it has gone: a
/// thread that does not hold the lock must not try to take it any more.
inline bool interpreterGone() noexcept { return _Py_IsFinalizing() != 0 || Py_IsInitialized() == 0; }

/// Runs `f` without the interpreter lock: released around it when the caller
/// holds it, and run as it is otherwise.
template <class F>
void withoutInterpreterLock(F&& f) {
    if (holdsInterpreterLock()) {
        pybind11::gil_scoped_release unlocked;
        f();
    } else {
        f();
    }
}

}  // namespace m2tavrin::rr
