#pragma once

#include <algorithm>
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orv::zeb::opcua::detail {

/// The registrations of one kind of callback (connection listeners,
/// monitored nodes) of a client.
///
/// Each registration is an entry holding the payload, a cancelled flag and a
/// mutex. The client delivers to an entry only while holding the entry's
/// mutex and after seeing that it is not cancelled, so once a Handle's
/// destructor has returned, the entry's callback is not running and never
/// runs again. The mutex is recursive: a callback may destroy its own handle.
/// Cancelled entries leave the queue later, on the client thread (purge),
/// which is told about them through `cancelPending`. Entries are shared:
/// whatever still refers to one (a command or a delivery not yet processed)
/// keeps it valid after it has left the queue.
template <class E>
class NotificationQueue : public std::enable_shared_from_this<NotificationQueue<E>> {
public:
    struct Entry {
        explicit Entry(E p) : payload(std::move(p)) {}
        E payload;
        /// Set once, under `mutex`; may be read without it as a hint.
        std::atomic<bool> cancelled{false};
        std::recursive_mutex mutex;
    };

    /// Owns one registration; destroying it cancels the registration.
    class Handle {
    public:
        Handle() noexcept = default;
        Handle(std::shared_ptr<NotificationQueue> queue, std::shared_ptr<Entry> entry) noexcept
            : queue(std::move(queue)), entry(std::move(entry)) {}
        Handle(Handle const&) = delete;
        Handle& operator=(Handle const&) = delete;
        Handle(Handle&& other) noexcept : queue(std::move(other.queue)), entry(std::move(other.entry)) {}
        Handle& operator=(Handle&& other) noexcept {
            if (this != &other) {
                Handle released(std::move(*this));
                queue = std::move(other.queue);
                entry = std::move(other.entry);
            }
            return *this;
        }
        ~Handle() {
            if (!queue) return;
            {
                std::lock_guard<std::recursive_mutex> lock(entry->mutex);
                entry->cancelled = true;
            }
            queue->cancelPending.exchange(true);
            queue.reset();
            entry.reset();
        }

        /// Whether this handle holds a registration.
        explicit operator bool() const noexcept { return static_cast<bool>(queue); }

        std::shared_ptr<NotificationQueue> queue;
        std::shared_ptr<Entry> entry;
    };

    NotificationQueue() = default;
    NotificationQueue(NotificationQueue const&) = delete;
    NotificationQueue& operator=(NotificationQueue const&) = delete;

    /// Registers `payload`; the queue must be owned by a shared_ptr.
    Handle add(E payload) {
        auto entry = std::make_shared<Entry>(std::move(payload));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back(entry);
        }
        return Handle(this->shared_from_this(), std::move(entry));
    }

    /// The entries registered now, cancelled ones included.
    std::vector<std::shared_ptr<Entry>> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<std::shared_ptr<Entry>>(entries_.begin(), entries_.end());
    }

    /// Runs `deliver(payload)` unless the entry is cancelled, holding the
    /// entry's mutex. Returns whether it ran.
    template <class F>
    static bool deliver(Entry& entry, F&& deliver) {
        std::lock_guard<std::recursive_mutex> lock(entry.mutex);
        if (entry.cancelled) return false;
        deliver(entry.payload);
        return true;
    }

    /// When entries were cancelled since the last purge, removes them from
    /// the queue and hands each removed entry to `removed`. Returns the
    /// number removed. Only one thread may purge (the client thread). It
    /// never waits for an entry's mutex, which a slow callback may hold: the
    /// flag is set under that mutex and read here without it.
    template <class F>
    std::size_t purge(F&& removed) {
        if (!cancelPending.exchange(false)) return 0;
        std::list<std::shared_ptr<Entry>> gone;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                if ((*it)->cancelled.load()) {
                    gone.splice(gone.end(), entries_, it++);
                } else {
                    ++it;
                }
            }
        }
        for (auto& entry : gone) removed(entry);
        return gone.size();
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

    /// Raised by a handle's destructor: some entry was cancelled.
    std::atomic<bool> cancelPending{false};

private:
    mutable std::mutex mutex_;
    std::list<std::shared_ptr<Entry>> entries_;
};

}  // namespace orv::zeb::opcua::detail
