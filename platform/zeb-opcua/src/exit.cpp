// Stops what is still running of the transport when the process exits.

#include "exit.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace orv::zeb::opcua::detail {

namespace {

// Set only after every live stop has returned; exitWaitOver reads it with acquire, pairing with
// the release store below.
std::atomic<bool> waitOver{false};

using Stop = std::function<void(std::chrono::steady_clock::time_point)>;

class AtExit {
public:
    ~AtExit() {
        // One deadline for all stops together: three stops share 1000 ms rather than getting 1000
        // ms each.
        auto const deadline = std::chrono::steady_clock::now() + exitWait;
        std::vector<std::pair<std::shared_ptr<void>, Stop>> live;
        {
            // Live entries are collected under the lock and their stops run after it is released,
            // so a stop that calls stopAtExit does not block on this mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [alive, stop] : entries_)
                if (auto locked = alive.lock()) live.emplace_back(std::move(locked), std::move(stop));
            entries_.clear();
        }
        // Each `live` entry holds a locked shared_ptr, keeping its object alive while its stop
        // runs.
        for (auto& [alive, stop] : live) stop(deadline);
        waitOver.store(true, std::memory_order_release);
    }

    void add(std::weak_ptr<void> alive, Stop stop) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Expired entries are dropped on every add, so the list holds no entries for objects
        // already gone.
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](auto const& e) { return e.first.expired(); }),
                       entries_.end());
        entries_.emplace_back(std::move(alive), std::move(stop));
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::weak_ptr<void>, Stop>> entries_;
};

}  // namespace

bool exitWaitOver() noexcept { return waitOver.load(std::memory_order_acquire); }

void stopAtExit(std::weak_ptr<void> alive, Stop stop) {
    // Built on first call, so destroyed before static objects constructed earlier.
    static AtExit atExit;
    atExit.add(std::move(alive), std::move(stop));
}

}  // namespace orv::zeb::opcua::detail
