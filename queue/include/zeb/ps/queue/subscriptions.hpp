#pragma once

// The handles that subscribe and subscribeAsync return. Closing or
// destroying one ends its subscription; each keeps its queue alive.

#include <memory>
#include <string>
#include <utility>

#include <zeb/ps.hpp>

namespace orv::zeb::ps::queue::detail {

template <class T, class ST>
class QueuedSubscriberImpl;

/// Which map of the queue a subscription lives in.
enum class SubscriptionKind { Sync, Async };

template <class T, class ST>
class QueuedSubscription : public Subscription {
public:
    QueuedSubscription(std::string key_, std::shared_ptr<QueuedSubscriberImpl<T, ST>> subscriber_)
        : key(std::move(key_)), subscriber(std::move(subscriber_)) {}
    ~QueuedSubscription() override = default;

    std::string key;
    std::shared_ptr<QueuedSubscriberImpl<T, ST>> subscriber;
    /// Set once the entry is gone. A handle is used by one thread at a time.
    bool closed = false;

protected:
    void end(SubscriptionKind kind) {
        subscriber->endSubscription(kind, key);
        closed = true;
    }
};

/// The handle of a synchronous subscription (subscribe).
template <class T, class ST>
class SyncQueuedSubscription final : public QueuedSubscription<T, ST> {
public:
    using QueuedSubscription<T, ST>::QueuedSubscription;

    void close() override {
        if (!this->closed) this->end(SubscriptionKind::Sync);
    }
    ~SyncQueuedSubscription() override {
        if (this->closed) return;
        try {
            this->end(SubscriptionKind::Sync);
        } catch (...) {
            // Only a lock the system refuses gets here; a destructor cannot report it.
        }
    }
};

/// The handle of an asynchronous subscription (both forms of subscribeAsync).
template <class T, class ST>
class AsyncQueuedSubscription final : public QueuedSubscription<T, ST> {
public:
    using QueuedSubscription<T, ST>::QueuedSubscription;

    void close() override {
        if (!this->closed) this->end(SubscriptionKind::Async);
    }
    ~AsyncQueuedSubscription() override {
        if (this->closed) return;
        try {
            this->end(SubscriptionKind::Async);
        } catch (...) {
            // Only a lock the system refuses gets here; a destructor cannot report it.
        }
    }
};

}  // namespace orv::zeb::ps::queue::detail
