// The delivery threads of a client and the ordered lanes of its owners.

#include "DeliveryPool.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <iterator>

#include <log4cplus/loggingmacros.h>

#include "../exit.hpp"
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
        if (exitWaitOver()) {
            // The process is ending without this thread: what its tasks
            // would log or complete may already be gone. It waits for the
            // end, touching nothing.
            ready_.wait(lock, [] { return false; });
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

DeliveryLane::DeliveryLane(std::shared_ptr<DeliveryPool> pool, std::string owner, DeliveryLaneOptions options)
    : pool_(std::move(pool)),
      owner_(std::move(owner)),
      maxValues_(options.maxValues ? options.maxValues : defaultMaxValues),
      newestOnly_(options.newestOnly),
      lost_(std::move(options.lost)) {}

DeliveryLane::~DeliveryLane() {
    if (droppedInEpisode_) logDropped(droppedInEpisode_);
}

void DeliveryLane::postValue(Task task, std::uint64_t registration) {
    push(Waiting{std::move(task), Kind::value, registration, 0});
}

void DeliveryLane::postChange(Task task) { push(Waiting{std::move(task), Kind::change, 0, 0}); }

void DeliveryLane::postLoss() {
    if (lost_) push(Waiting{nullptr, Kind::loss, 0, 0});
}

std::pair<std::size_t, std::size_t> DeliveryLane::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {values_, losses_};
}

void DeliveryLane::push(Waiting waiting) {
    bool episodeStarts = false;
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bool const isValue = waiting.kind == Kind::value;
        if (isValue && values_ >= maxValues_ && makeRoom(waiting.registration))
            episodeStarts = droppedInEpisode_++ == 0;
        if (waiting.kind == Kind::loss) ++losses_;
        tasks_.push_back(std::move(waiting));
        if (isValue) ++values_;
        schedule = !scheduled_;
        scheduled_ = true;
    }
    if (episodeStarts)
        LOG4CPLUS_WARN(transportLogger(), owner_ << ": more than " << maxValues_
                                                 << " values wait for a slow callback; the oldest are dropped"
                                                 << (lost_ ? " and reported lost" : ""));
    if (schedule) pool_->post([self = shared_from_this()] { self->drain(); }, false);
}

bool DeliveryLane::makeRoom(std::uint64_t registration) {
    if (newestOnly_) {
        // The value about to be queued is newer than any of its
        // registration's: the oldest of those goes. A registration with
        // none waiting keeps what it has, so the lane holds at most one
        // value more per registration than its bound.
        auto const older = std::find_if(tasks_.begin(), tasks_.end(), [&](Waiting const& w) {
            return w.kind == Kind::value && w.registration == registration;
        });
        if (older != tasks_.end()) {
            tasks_.erase(older);
            --values_;
        }
        return false;
    }
    auto const oldest = std::find_if(tasks_.begin(), tasks_.end(), [](Waiting const& w) { return w.kind == Kind::value; });
    --values_;
    // A run of dropped values is one loss, where the first of them was:
    // the lane never holds more losses than values and changes between them.
    if (oldest != tasks_.begin() && std::prev(oldest)->kind == Kind::loss) {
        ++std::prev(oldest)->lost;
        tasks_.erase(oldest);
    } else {
        *oldest = Waiting{nullptr, Kind::loss, 0, 1};
        ++losses_;
    }
    return true;
}

void DeliveryLane::logDropped(std::size_t count) const {
    LOG4CPLUS_WARN(transportLogger(), owner_ << ": " << count << " values were dropped while its callback was behind");
}

void DeliveryLane::drain() {
    for (std::size_t turn = 0;; ++turn) {
        Task next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (tasks_.empty() || pool_->closed()) {
                scheduled_ = false;
                std::size_t const dropped = std::exchange(droppedInEpisode_, 0);
                lock.unlock();
                // The owner has caught up (or will get nothing more): the
                // episode ends with its count.
                if (dropped) logDropped(dropped);
                return;
            }
            if (turn == laneTurn) break;
            Waiting& front = tasks_.front();
            if (front.kind == Kind::value) --values_;
            if (front.kind == Kind::loss) {
                --losses_;
                if (lost_) next = [this, count = front.lost] { lost_(count); };
            } else {
                next = std::move(front.task);
            }
            tasks_.pop_front();
        }
        if (!next) continue;
        try {
            next();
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
