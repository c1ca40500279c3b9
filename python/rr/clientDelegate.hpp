#pragma once

// The part every client delegate shares: it owns one middleware client and
// forwards the client's connection operations to it.

#include <vedovezu/bindings.hpp>

#include <functional>
#include <memory>
#include <utility>

#include <pybind11/functional.h>

#include <zeb/rr.hpp>

#include <vedovezu/unlocked.hpp>

namespace m2tavrin::rr {

namespace detail {

/// A Python connection listener as the transport calls it: the interpreter
/// lock is taken for each call, an exception of the listener is reported as
/// unraisable and never reaches the transport's thread, and nothing is called
/// once the interpreter exits (the module's exit gate). The Python callable
/// is released under the lock, or leaked when the interpreter has gone.
class PythonListener {
public:
    explicit PythonListener(std::function<void(bool)> const& listener)
        : listener_(new std::function<void(bool)>(listener)) {}
    PythonListener(PythonListener const&) = delete;
    PythonListener& operator=(PythonListener const&) = delete;

    /// The transport may drop a listener on its own thread at any time, also
    /// while the interpreter shuts down, when a thread that waits for the lock
    /// is ended where it stands. So a thread without the lock never waits for
    /// it here: the callable is handed to the interpreter's main thread, which
    /// releases it at its next chance, or leaked once the interpreter is gone.
    ~PythonListener() {
        if (orv::zeb::bindings::holdsInterpreterLock()) {
            delete listener_;
        } else if (!orv::zeb::bindings::interpreterGone() && Py_AddPendingCall(&releaseLater, listener_) == 0) {
            // Released by the main thread.
        }
    }

    void operator()(bool connected) const noexcept {
        if (!*listener_ || orv::zeb::bindings::interpreterGone()) return;
        try {
            orv::zeb::bindings::GatePass pass;
            if (!pass) return;
            orv::zeb::bindings::InterpreterLock locked;
            try {
                // A Python callable is called directly, with nothing of
                // pybind11's around the call that could not be unwound
                // should the interpreter end this thread in it.
                using Wrapper = pybind11::detail::type_caster_std_function_specializations::func_wrapper<void, bool>;
                if (auto const* wrapper = listener_->target<Wrapper>()) {
                    pybind11::tuple arguments = pybind11::make_tuple(connected);
                    orv::zeb::bindings::callInside(wrapper->hfunc.f, arguments);
                } else {
                    (*listener_)(connected);
                }
            } catch (pybind11::error_already_set& e) {
                e.discard_as_unraisable("connection listener");
            }
        } catch (...) {
            // Nothing may reach the transport's thread.
        }
    }

private:
    static int releaseLater(void* listener) {
        delete static_cast<std::function<void(bool)>*>(listener);
        return 0;
    }

    std::function<void(bool)>* listener_;
};

}  // namespace detail

/// The owner of one client of interface C (m2Types::<Iface>Sync or
/// m2Types::<Iface>Async). Generated delegates derive from it and add the
/// service description and the method call. The delegate base is the
/// primary base of this class, so a pointer to it is the delegate's own
/// address, as the holder of the Python object assumes.
template <class C>
class ClientDelegate : public virtual orv::zeb::bindings::rr::ClientRrEntityBaseDelegate {
public:
    explicit ClientDelegate(std::unique_ptr<C> client) : ownedClient(std::move(client)), clientRef(*ownedClient) {}
    ClientDelegate(ClientDelegate const&) = delete;
    ClientDelegate& operator=(ClientDelegate const&) = delete;

    /// Closing may drop the last share of the OPC UA client, whose end joins
    /// the client thread, which waits for deliveries to Python listeners in
    /// progress, which may be waiting for the interpreter lock: the lock is
    /// given up meanwhile.
    void close() override {
        orv::zeb::bindings::withoutInterpreterLock(
            [this] { static_cast<orv::zeb::rr::ClientRrEntity&>(clientRef).close(); });
    }

    orv::zeb::bindings::FutureDelegate<void, void> asyncConnect() override {
        orv::zeb::bindings::Unlocked unlocked;
        return orv::zeb::bindings::FutureDelegate<void, void>(
            static_cast<orv::zeb::rr::ClientRrEntity&>(clientRef).asyncConnect());
    }

    orv::zeb::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> const& listener) override {
        std::function<void(bool)> forwarded;
        if (listener) {
            auto python = std::make_shared<detail::PythonListener>(listener);
            forwarded = [python](bool connected) { (*python)(connected); };
        }
        // The transport takes the connection's locks to add the listener,
        // which its threads hold while they deliver: the listener is made
        // under the interpreter lock, and added without it.
        std::shared_ptr<orv::zeb::rr::ListenerRegistration> registration;
        orv::zeb::bindings::withoutInterpreterLock([&] {
            registration = std::make_shared<orv::zeb::rr::ListenerRegistration>(
                static_cast<orv::zeb::rr::ClientRrEntity&>(clientRef).registerConnectionListener(
                    std::move(forwarded)));
        });
        // The transport's unregistering waits for a listener that is running,
        // and that listener may wait for the interpreter lock: unregister
        // with the lock released.
        return orv::zeb::rr::ListenerRegistration([registration] {
            orv::zeb::bindings::withoutInterpreterLock([&] { auto ending = std::move(*registration); });
        });
    }

    std::shared_ptr<orv::zeb::Zeb> getZeb() const override {
        return static_cast<orv::zeb::rr::ClientRrEntity const&>(clientRef).getZeb();
    }

    /// The client may hold the last reference to its middleware instance,
    /// whose end joins threads that may wait for the interpreter lock in a
    /// Python listener: the client goes with the lock released.
    ~ClientDelegate() override {
        orv::zeb::bindings::withoutInterpreterLock([this] { ownedClient.reset(); });
    }

protected:
    std::unique_ptr<C> ownedClient;
    C& clientRef;
};

/// A new delegate of class D around `client`, or none when there is no client.
template <class D, class C>
std::unique_ptr<orv::zeb::bindings::rr::ClientRrEntityBaseDelegate> makeDelegate(std::unique_ptr<C> client) {
    if (!client) return nullptr;
    return std::make_unique<D>(std::move(client));
}

}  // namespace m2tavrin::rr
