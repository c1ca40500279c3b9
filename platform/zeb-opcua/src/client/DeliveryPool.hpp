#pragma once

// The threads that run a client's callbacks and completions, so that the
// thread driving the connection never waits for user code.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <utility>

#include <zeb/opcua/OpcUaClient.hpp>

namespace orv::zeb::opcua::detail {

/// Runs tasks on threads of its own, each task as soon as it is posted: a
/// thread is started whenever every thread is busy (up to a bound), so a
/// task that takes long holds up only itself. Threads with nothing to do
/// wait without a timer; beyond a few, they end.
class DeliveryPool : public std::enable_shared_from_this<DeliveryPool> {
public:
    using Task = std::function<void()>;

    /// Queues `task`. After close(), only tasks that must run (completions
    /// of futures) are still taken; others are dropped.
    void post(Task task, bool mustRun);

    /// Drops the queued tasks that need not run, lets the threads end once
    /// the others have run, and waits for that up to `bound` unless called
    /// from one of its own threads. `spared`, when not the default id, is a
    /// thread of the pool that waits for the caller: it is not waited for.
    /// Returns whether every thread had ended.
    bool close(std::chrono::milliseconds bound, std::thread::id spared = {});

    bool closed() const;

    /// Whether the calling thread is one of this pool's.
    bool onOwnThread() const;

    /// The pool whose thread this is, if any.
    static DeliveryPool const* current();

private:
    void work();

    static constexpr std::size_t maxThreads = 256;
    static constexpr std::size_t maxIdle = 2;

    mutable std::mutex mutex_;
    std::condition_variable ready_;  // a task, or closing
    std::condition_variable ended_;  // a thread ended
    std::deque<std::pair<Task, bool>> tasks_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool closed_ = false;
};

/// The deliveries to one owner (a subscriber, a listener), in the order in
/// which they were posted and one at a time, on the threads of a pool.
/// At most `maxValues` values wait for a slow owner; changes of the
/// connection always do. Past that, a lane whose owner needs only the newest
/// value of each registration lets an older value of the same registration
/// go (nothing is lost); any other lane lets the oldest value go and puts a
/// loss in its place, one for a run of values dropped one after the other,
/// so that the owner learns of the gap where it is (see
/// DeliveryLaneOptions).
class DeliveryLane : public std::enable_shared_from_this<DeliveryLane> {
public:
    using Task = DeliveryPool::Task;

    static constexpr std::size_t defaultMaxValues = 10000;

    /// `options.maxValues` 0 keeps the default.
    DeliveryLane(std::shared_ptr<DeliveryPool> pool, std::string owner, DeliveryLaneOptions options = {});
    /// Says how many values were dropped, if the owner never caught up.
    ~DeliveryLane();

    DeliveryLane(DeliveryLane const&) = delete;
    DeliveryLane& operator=(DeliveryLane const&) = delete;

    /// Queues a value of the registration `registration`: what may be
    /// dropped when the owner falls too far behind.
    void postValue(Task task, std::uint64_t registration);

    /// Queues a change (of the connection): never dropped.
    void postChange(Task task);

    /// Queues a loss of values that never reached the lane (the server
    /// dropped the subscription they came by): the owner's `lost` callback
    /// runs in its place among the deliveries, with 0 for a count not
    /// known. Never dropped; a lane without `lost` has nobody to tell.
    void postLoss();

    /// Values waiting, and losses waiting to be delivered in place of
    /// dropped values.
    std::pair<std::size_t, std::size_t> waiting() const;

private:
    enum class Kind : unsigned char { change, value, loss };
    struct Waiting {
        Task task;
        Kind kind;
        std::uint64_t registration;
        std::size_t lost;  ///< values dropped in place of a loss
    };

    void push(Waiting waiting);
    /// Makes room for one more value; with the lane's mutex held. Returns
    /// whether a value was dropped (not merely coalesced).
    bool makeRoom(std::uint64_t registration);
    void drain();
    void logDropped(std::size_t count) const;

    std::shared_ptr<DeliveryPool> const pool_;
    std::string const owner_;
    std::size_t const maxValues_;
    bool const newestOnly_;
    std::function<void(std::size_t)> const lost_;
    mutable std::mutex mutex_;
    std::deque<Waiting> tasks_;
    std::size_t values_ = 0;
    std::size_t losses_ = 0;
    std::size_t droppedInEpisode_ = 0;  ///< since the owner was last caught up
    bool scheduled_ = false;
};

}  // namespace orv::zeb::opcua::detail
