#pragma once

// Letting go of middleware objects without the interpreter lock.
//
// Destroying a publisher, an instance publisher or a subscriber can wait: for
// a publish in progress (the instance publisher's mutex), for a delivery in
// progress (monitored-item handles), for the transport. Python destroys its
// objects with the interpreter lock held, and a delivery thread may be
// waiting for that lock while it holds what the destructor waits for. So the
// classes of these objects release their holder with the lock released; the
// holder types themselves stay what they are.

#include <vedovezu/bindings.hpp>

#include <typeinfo>
#include <utility>

namespace m2tavrin {

/// True when this thread may give the interpreter lock up and take it back:
/// it holds the lock and the interpreter is not shutting down (a thread that
/// takes the lock back after finalisation has begun is ended by Python).
inline bool mayReleaseInterpreter() {
    return Py_IsInitialized() && !_Py_IsFinalizing() && PyGILState_Check();
}

/// Runs `work` without the interpreter lock when this thread may release it,
/// else as it is.
template <class Work>
void withoutInterpreter(Work&& work) {
    if (mayReleaseInterpreter()) {
        pybind11::gil_scoped_release unlocked;
        std::forward<Work>(work)();
    } else {
        std::forward<Work>(work)();
    }
}

namespace detail {

/// Deallocation of a Python instance of a class held by Holder: the holder is
/// moved out of the instance with the lock held, then dropped without it.
template <class Type, class Holder>
void deallocUnlocked(pybind11::detail::value_and_holder& vh) {
    // A pending Python error (an instance released while an exception
    // unwinds) must survive the destructor.
    pybind11::error_scope scope;
    if (vh.holder_constructed()) {
        Holder held(std::move(vh.holder<Holder>()));
        vh.holder<Holder>().~Holder();
        vh.set_holder_constructed(false);
        vh.value_ptr() = nullptr;
        withoutInterpreter([&held] { held.reset(); });
    } else {
        pybind11::detail::call_operator_delete(vh.value_ptr<Type>(), vh.type->type_size, vh.type->type_align);
        vh.value_ptr() = nullptr;
    }
}

}  // namespace detail

/// Makes the instances of a just-registered class release their holder
/// without the interpreter lock.
template <class Type, class Holder>
void releaseHolderUnlocked() {
    pybind11::detail::type_info* info = pybind11::detail::get_type_info(typeid(Type));
    if (info == nullptr) pybind11::pybind11_fail("releaseHolderUnlocked: class not registered");
    info->dealloc = &detail::deallocUnlocked<Type, Holder>;
}

/// Deleter of a shared holder made here from a unique one: the last owner may
/// be a Python object released with the lock held.
template <class Type>
struct UnlockedDelete {
    void operator()(Type* object) const noexcept {
        withoutInterpreter([object] { delete object; });
    }
};

}  // namespace m2tavrin
