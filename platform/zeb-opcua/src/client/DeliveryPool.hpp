#pragma once

// The threads that run a client's callbacks and completions, so that the
// thread driving the connection never waits for user code.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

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
/// Values beyond `maxValues` waiting for a slow owner are dropped, oldest
/// first; changes of the connection never are.
class DeliveryLane : public std::enable_shared_from_this<DeliveryLane> {
public:
    using Task = DeliveryPool::Task;

    DeliveryLane(std::shared_ptr<DeliveryPool> pool, std::string owner);

    /// Queues `task`; `isValue` marks what may be dropped when the owner
    /// falls too far behind.
    void post(Task task, bool isValue);

    static constexpr std::size_t maxValues = 10000;

private:
    void drain();

    std::shared_ptr<DeliveryPool> const pool_;
    std::string const owner_;
    std::mutex mutex_;
    std::deque<std::pair<Task, bool>> tasks_;
    std::size_t values_ = 0;
    std::size_t droppedSinceLog_ = 0;
    bool scheduled_ = false;
};

}  // namespace orv::zeb::opcua::detail
