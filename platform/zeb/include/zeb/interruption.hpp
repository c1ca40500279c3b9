#pragma once

// Long waits that a thread may be called away from: a check installed on the
// thread is made between slices of the wait, and may abandon it by throwing.

#include <chrono>
#include <utility>

#include <zeb/export.hpp>

namespace orv::zeb::interruption {

using Clock = std::chrono::steady_clock;

/// How long a wait lasts between two checks. Long enough that an idle
/// waiter costs nothing worth measuring, short enough that a person
/// pressing Ctrl-C sees the effect at once.
inline constexpr std::chrono::milliseconds slice{150};

/// What a thread does between the slices of a wait. It is made with no
/// lock of the waiting code held.
class ZEB_API Check {
public:
    virtual ~Check();
    /// Returns when the wait may go on; throws (an Abandoned, as a rule) to
    /// end it.
    virtual void operator()() = 0;
};

/// What a check throws to abandon a wait. Not a std::exception: no handler
/// of failures on the way up takes it for one.
class ZEB_API Abandoned {
public:
    virtual ~Abandoned();
};

/// The check installed on the calling thread, or none.
ZEB_API Check* current() noexcept;

/// Installs `check` on the calling thread for its lifetime; the one it
/// replaces comes back afterwards.
class ZEB_API Scope {
public:
    explicit Scope(Check& check) noexcept;
    ~Scope();
    Scope(Scope const&) = delete;
    Scope& operator=(Scope const&) = delete;

private:
    Check* outer;
};

/// The end of the next slice of a wait until `deadline`: `deadline` itself
/// on a thread without a check, or when it is less than a slice away.
inline Clock::time_point sliceEnd(Clock::time_point deadline) {
    if (current() == nullptr) return deadline;
    auto const now = Clock::now();
    // `deadline - now` cannot overflow: the clock counts from boot.
    if (deadline <= now || deadline - now <= slice) return deadline;
    return now + slice;
}

/// Waits until `deadline` (time_point::max(): no limit) by calling
/// `waitUntil(until)`, which waits at most until `until` and returns true
/// once what is waited for has come. Without a check on this thread that is
/// one call; with one, the wait is cut into slices and the check is made
/// after each slice that ends short of the deadline (what it throws ends
/// the wait). True when what is waited for came.
template <class WaitUntil>
bool waitInSlices(Clock::time_point deadline, WaitUntil&& waitUntil) {
    Check* const check = current();
    for (;;) {
        Clock::time_point const until = sliceEnd(deadline);
        if (waitUntil(until)) return true;
        if (until == deadline) return false;
        (*check)();
    }
}

}  // namespace orv::zeb::interruption
