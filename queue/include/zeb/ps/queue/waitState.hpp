#pragma once

// What a waiting poll or readDataEvents shares with close(), the limit of
// its wait on the steady clock, and the wait itself.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <zeb/interruption.hpp>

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

/// Waits on `state` until `done()` (looked at under its mutex) or
/// `deadline` (none: no limit). The mutex is held only while waiting, so
/// that the thread's interruption check, made between slices, runs with
/// no lock of the subscriber held; what it throws leaves the wait. True
/// when `done()`.
template <class Done>
bool waitOn(WaitState& state, std::optional<std::chrono::steady_clock::time_point> const& deadline, Done done) {
    using Clock = std::chrono::steady_clock;
    return interruption::waitInSlices(deadline.value_or(Clock::time_point::max()), [&](Clock::time_point until) {
        std::unique_lock<std::mutex> lock(state.mutex);
        if (until == Clock::time_point::max()) {
            state.condition.wait(lock, done);
            return true;
        }
        return state.condition.wait_until(lock, until, done);
    });
}

}  // namespace orv::zeb::ps::queue::detail
