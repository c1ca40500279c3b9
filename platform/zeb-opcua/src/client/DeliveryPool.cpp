// The delivery threads of a client and the ordered lanes of its owners.

#include "DeliveryPool.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include <log4cplus/loggingmacros.h>

#include "ClientImpl.hpp"

namespace orv::zeb::opcua::detail {

namespace {
thread_local DeliveryPool const* currentPool = nullptr;
// Tasks a lane runs in one turn before it lets other lanes' tasks go first.
constexpr std::size_t laneTurn = 64;
}  // namespace

DeliveryPool const* DeliveryPool::current() { return currentPool; }

bool DeliveryPool::onOwnThread() const { return currentPool == this; }

bool DeliveryPool::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void DeliveryPool::post(Task task, bool mustRun) {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ && !mustRun) return;
        tasks_.emplace_back(std::move(task), mustRun);
        // Every queued task has a thread of its own to take it.
        start = tasks_.size() > idle_ && threads_ < maxThreads;
        if (start) ++threads_;
    }
    if (!start) {
        ready_.notify_one();
        return;
    }
    try {
        std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (...) {
        // No thread to be had: the running ones take the task.
        std::lock_guard<std::mutex> lock(mutex_);
        --threads_;
        LOG4CPLUS_ERROR(transportLogger(), "cannot start a delivery thread: the ones running take over");
    }
}

void DeliveryPool::work() {
    currentPool = this;
    // Not named after the client thread that may have started it.
    pthread_setname_np(pthread_self(), "zeb-delivery");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            if (closed_ || idle_ >= maxIdle) break;
            ++idle_;
            ready_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
            --idle_;
            continue;
        }
        Task task = std::move(tasks_.front().first);
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (std::exception const& e) {
            LOG4CPLUS_ERROR(transportLogger(), "a delivery failed: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(transportLogger(), "a delivery failed");
        }
        task = nullptr;  // what it held goes before the thread may be counted out
        lock.lock();
    }
    --threads_;
    currentPool = nullptr;
    ended_.notify_all();
}

bool DeliveryPool::close(std::chrono::milliseconds bound, std::thread::id spared) {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    tasks_.erase(std::remove_if(tasks_.begin(), tasks_.end(), [](auto const& t) { return !t.second; }), tasks_.end());
    ready_.notify_all();
    if (onOwnThread()) return false;
    std::size_t const left = spared == std::thread::id() ? 0 : 1;
    return ended_.wait_for(lock, bound, [&] { return threads_ <= left; });
}

DeliveryLane::DeliveryLane(std::shared_ptr<DeliveryPool> pool, std::string owner)
    : pool_(std::move(pool)), owner_(std::move(owner)) {}

void DeliveryLane::post(Task task, bool isValue) {
    std::size_t dropped = 0;
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (isValue && values_ >= maxValues) {
            auto oldest = std::find_if(tasks_.begin(), tasks_.end(), [](auto const& t) { return t.second; });
            tasks_.erase(oldest);
            --values_;
            if (droppedSinceLog_++ == 0) dropped = 1;
        }
        tasks_.emplace_back(std::move(task), isValue);
        if (isValue) ++values_;
        schedule = !scheduled_;
        scheduled_ = true;
    }
    if (dropped)
        LOG4CPLUS_WARN(transportLogger(), owner_ << ": more than " << maxValues
                                                 << " values wait for a slow callback; the oldest are dropped");
    if (schedule) pool_->post([self = shared_from_this()] { self->drain(); }, false);
}

void DeliveryLane::drain() {
    for (std::size_t turn = 0;; ++turn) {
        std::pair<Task, bool> next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (tasks_.empty() || pool_->closed()) {
                scheduled_ = false;
                droppedSinceLog_ = 0;
                return;
            }
            if (turn == laneTurn) break;
            next = std::move(tasks_.front());
            tasks_.pop_front();
            if (next.second) --values_;
        }
        try {
            next.first();
        } catch (std::exception const& e) {
            LOG4CPLUS_ERROR(transportLogger(), owner_ << ": a delivery failed: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(transportLogger(), owner_ << ": a delivery failed");
        }
    }
    // Other lanes' deliveries go first for a while.
    pool_->post([self = shared_from_this()] { self->drain(); }, false);
}

}  // namespace orv::zeb::opcua::detail
