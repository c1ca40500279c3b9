#include "exit.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace orv::zeb::opcua::detail {

namespace {

class AtExit {
public:
    ~AtExit() {
        std::vector<std::pair<std::shared_ptr<void>, std::function<void()>>> live;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& [alive, stop] : entries_)
                if (auto locked = alive.lock()) live.emplace_back(std::move(locked), std::move(stop));
            entries_.clear();
        }
        for (auto& [alive, stop] : live) stop();
    }

    void add(std::weak_ptr<void> alive, std::function<void()> stop) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](auto const& e) { return e.first.expired(); }),
                       entries_.end());
        entries_.emplace_back(std::move(alive), std::move(stop));
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> entries_;
};

}  // namespace

void stopAtExit(std::weak_ptr<void> alive, std::function<void()> stop) {
    static AtExit atExit;
    atExit.add(std::move(alive), std::move(stop));
}

}  // namespace orv::zeb::opcua::detail
