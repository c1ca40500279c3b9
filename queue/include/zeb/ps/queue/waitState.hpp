#pragma once

// What a waiting poll or readDataEvents shares with close(), and the limit
// of its wait on the steady clock.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace orv::zeb::ps::queue::detail {

/// What close() needs to end one waiting poll or readDataEvents. Shared, so
/// that close can still reach it while the call is on its way out.
struct WaitState {
    std::mutex mutex;
    std::condition_variable condition;
    bool closed = false;  ///< guarded by `mutex`
};

/// The steady-clock point `timeout` after `start`, or nothing when that lies
/// beyond the clock's range: such a wait has no limit.
inline std::optional<std::chrono::steady_clock::time_point> steadyDeadline(
    std::chrono::steady_clock::time_point start, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    auto const room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
    if (timeout >= room) return std::nullopt;
    return start + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace orv::zeb::ps::queue::detail
