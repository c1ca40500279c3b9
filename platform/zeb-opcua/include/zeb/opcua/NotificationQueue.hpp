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
/// Cancelled entries are freed later by the client thread (purge), which is
/// told about them through `cancelPending`.
template <class E>
class NotificationQueue : public std::enable_shared_from_this<NotificationQueue<E>> {
public:
    struct Entry {
        explicit Entry(E p) : payload(std::move(p)) {}
        E payload;
        bool cancelled = false;
        std::recursive_mutex mutex;
    };

    /// Owns one registration; destroying it cancels the registration.
    class Handle {
    public:
        Handle() noexcept = default;
        Handle(std::shared_ptr<NotificationQueue> queue, Entry* entry) noexcept
            : queue(std::move(queue)), entry(entry) {}
        Handle(Handle const&) = delete;
        Handle& operator=(Handle const&) = delete;
        Handle(Handle&& other) noexcept : queue(std::move(other.queue)), entry(other.entry) {}
        Handle& operator=(Handle&& other) noexcept {
            if (this != &other) {
                Handle released(std::move(*this));
                queue = std::move(other.queue);
                entry = other.entry;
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
        }

        /// Whether this handle holds a registration.
        explicit operator bool() const noexcept { return static_cast<bool>(queue); }

        std::shared_ptr<NotificationQueue> queue;
        Entry* entry = nullptr;
    };

    NotificationQueue() = default;
    NotificationQueue(NotificationQueue const&) = delete;
    NotificationQueue& operator=(NotificationQueue const&) = delete;

    /// Registers `payload`; the queue must be owned by a shared_ptr.
    Handle add(E payload) {
        auto entry = std::make_unique<Entry>(std::move(payload));
        Entry* raw = entry.get();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        return Handle(this->shared_from_this(), raw);
    }

    /// The entries registered now, cancelled ones included. The pointers stay
    /// valid until the next purge().
    std::vector<Entry*> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Entry*> result;
        result.reserve(entries_.size());
        for (auto const& e : entries_) result.push_back(e.get());
        return result;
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

    /// When entries were cancelled since the last purge, removes them and
    /// hands each removed payload to `removed` first. Returns the number
    /// removed. Only one thread may purge (the client thread); the entry
    /// mutexes are never taken while the queue's own mutex is held, since a
    /// callback that holds its entry's mutex may register a new entry.
    template <class F>
    std::size_t purge(F&& removed) {
        if (!cancelPending.exchange(false)) return 0;
        std::vector<Entry*> cancelled;
        for (Entry* entry : entries()) {
            std::lock_guard<std::recursive_mutex> entryLock(entry->mutex);
            if (entry->cancelled) cancelled.push_back(entry);
        }
        if (cancelled.empty()) return 0;
        std::list<std::unique_ptr<Entry>> gone;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (std::find(cancelled.begin(), cancelled.end(), it->get()) != cancelled.end()) {
                    gone.splice(gone.end(), entries_, it++);
                } else {
                    ++it;
                }
            }
        }
        for (auto& entry : gone) removed(entry->payload);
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
    std::list<std::unique_ptr<Entry>> entries_;
};

}  // namespace orv::zeb::opcua::detail
