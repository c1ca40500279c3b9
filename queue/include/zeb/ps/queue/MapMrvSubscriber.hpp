#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <zeb/exceptions.hpp>
#include <zeb/interruption.hpp>
#include <zeb/ps.hpp>
#include <zeb/ps/queue/QueuedSubscriberImpl.hpp>

namespace orv::zeb::ps::queue {

/// Keeps the most recent sample of each instance; reading removes nothing
/// and hands out the stored samples themselves.
template <class T, class ST>
class MapMrvSubscriber : public MrvSubscriber<T> {
public:
    /// Every sample hashes alike; the structure's key comparison tells
    /// instances apart, and without a key there is one instance.
    struct STHash {
        std::size_t operator()(std::shared_ptr<ST> const&) const { return 0; }
    };
    /// Applied to the sample being stored and a stored one.
    struct STEqual {
        bool operator()(std::shared_ptr<ST> const& incoming, std::shared_ptr<ST> const& stored) const {
            return !incoming->hasKey() || incoming->keyEquals(*stored);
        }
    };

    MapMrvSubscriber() = default;
    MapMrvSubscriber(MapMrvSubscriber const&) = delete;
    MapMrvSubscriber& operator=(MapMrvSubscriber const&) = delete;

    /// Closes, then waits for the readers it woke to leave.
    ~MapMrvSubscriber() override {
        closed.store(true);
        std::unique_lock<std::mutex> lock(mutex);
        wakeUp.notify_all();
        wakeUp.wait(lock, [this] { return sleepers == 0; });
    }

    /// Marks the store closed and ends every readMostRecent that is waiting.
    void close() override {
        closed.store(true);
        {
            std::lock_guard<std::mutex> lock(mutex);
        }
        wakeUp.notify_all();
    }

    /// After `timeout` (or a close), the stored samples, one per instance.
    std::vector<std::shared_ptr<T>> readMostRecent(std::chrono::milliseconds const& timeout) override {
        if (closed.load()) throw IllegalStateException("XoqMrvSubscriber already closed");
        if (timeout.count() < 0) throw ZebException("negative timeout given to Mrv subscriber readMostRecent");
        std::unique_lock<std::mutex> lock(mutex);
        if (timeout.count() > 0) {
            using Clock = std::chrono::steady_clock;
            auto const deadline = detail::steadyDeadline(Clock::now(), timeout).value_or(Clock::time_point::max());
            auto const woken = [this] { return closed.load(); };
            ++sleepers;
            // The thread's interruption check runs between slices without
            // the lock, which the transport's deliveries take.
            try {
                interruption::waitInSlices(deadline, [&](Clock::time_point until) {
                    if (!lock.owns_lock()) lock.lock();
                    if (until == Clock::time_point::max()) {
                        wakeUp.wait(lock, woken);
                        return true;
                    }
                    bool const done = wakeUp.wait_until(lock, until, woken);
                    if (!done && until != deadline) lock.unlock();
                    return done;
                });
            } catch (...) {
                if (!lock.owns_lock()) lock.lock();
                if (--sleepers == 0 && closed.load()) wakeUp.notify_all();  // a destructor may wait for us
                throw;
            }
            --sleepers;
        }
        std::vector<std::shared_ptr<T>> result;
        try {
            result.reserve(samples.size());
            for (auto const& sample : samples) result.push_back(sample);
        } catch (...) {
            if (sleepers == 0) wakeUp.notify_all();
            throw;
        }
        if (sleepers == 0 && closed.load()) wakeUp.notify_all();  // a destructor may wait for us
        return result;
    }

    /// Stores `sample` in place of the stored sample of its instance.
    void newData(std::unique_ptr<ST> sample) {
        if (!sample) return;
        std::shared_ptr<ST> shared(std::move(sample));
        std::lock_guard<std::mutex> lock(mutex);
        auto const found = samples.find(shared);
        if (found != samples.end()) samples.erase(found);
        samples.insert(std::move(shared));
    }

    std::mutex mutex;
    std::atomic<bool> closed{false};
    std::unordered_set<std::shared_ptr<ST>, STHash, STEqual> samples;

private:
    /// Guarded by `mutex`: readers waiting out their timeout, woken by close.
    std::condition_variable wakeUp;
    int sleepers = 0;
};

}  // namespace orv::zeb::ps::queue
