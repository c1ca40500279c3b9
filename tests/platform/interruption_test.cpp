// Waits cut into slices with the thread's interruption check between them.

#include <zeb/interruption.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

namespace interruption = orv::zeb::interruption;
using Clock = interruption::Clock;
using namespace std::chrono_literals;

// A distinct Abandoned type, so the tests can expect exactly the exception their check threw.
struct Stop : interruption::Abandoned {};

/// Counts its calls; throws Stop on call number `stopAt` (0: never).
struct CountingCheck : interruption::Check {
    explicit CountingCheck(int stopAt = 0) : stopAt(stopAt) {}
    // `calls` is incremented before the compare. With stopAt 2 the second call throws; with 0
    // there is no match and it never throws.
    void operator()() override {
        if (++calls == stopAt) throw Stop();
    }
    int stopAt;
    int calls = 0;
};

/// One stretch of a wait: when it began and until when it was to last.
struct Stretch {
    Clock::time_point began;
    Clock::time_point until;
};

/// A wait that sleeps each stretch out and reports done on stretch `doneAt`
/// (0: never).
struct SleepingWait {
    explicit SleepingWait(int doneAt = 0) : doneAt(doneAt) {}
    // Records each stretch it is asked for, and reports done at stretch `doneAt` before sleeping.
    // It skips sleeping for time_point::max, so an unbounded request returns at once instead of
    // blocking the test.
    bool operator()(Clock::time_point until) {
        stretches.push_back({Clock::now(), until});
        if (static_cast<int>(stretches.size()) == doneAt) return true;
        if (until != Clock::time_point::max()) std::this_thread::sleep_until(until);
        return false;
    }
    int doneAt;
    std::vector<Stretch> stretches;
};

// With no Scope installed there is no check, so waitInSlices hands each deadline through untouched
// in one call: far future, past, min and even max. The lambda's false makes the result not done.
TEST(WaitInSlices, WithoutACheckWaitsOnceForTheWholeDeadline) {
    auto const now = Clock::now();
    for (auto const deadline : {Clock::time_point::max(), now + 1h, now - 1s, Clock::time_point::min()}) {
        std::vector<Clock::time_point> asked;
        bool const done = interruption::waitInSlices(deadline, [&](Clock::time_point until) {
            asked.push_back(until);
            return false;
        });
        EXPECT_FALSE(done);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0], deadline);
    }
}

TEST(WaitInSlices, WithACheckWaitsInSlicesAndChecksBetweenThem) {
    CountingCheck check;
    interruption::Scope scope(check);
    // The 50ms beyond three whole slices makes the last stretch shorter than a slice, ending
    // exactly at the deadline. The test asserts only two or more stretches, since sleeps can
    // overrun.
    auto const deadline = Clock::now() + 3 * interruption::slice + 50ms;
    SleepingWait wait;
    EXPECT_FALSE(interruption::waitInSlices(deadline, std::ref(wait)));
    ASSERT_GE(wait.stretches.size(), 2u);
    for (auto const& stretch : wait.stretches) {
        EXPECT_LE(stretch.until, deadline);
        EXPECT_LE(stretch.until - stretch.began, interruption::slice);
    }
    EXPECT_EQ(wait.stretches.back().until, deadline);
    // Checked after every stretch but the last, which reached the deadline.
    EXPECT_EQ(check.calls, static_cast<int>(wait.stretches.size()) - 1);
}

TEST(WaitInSlices, EndsAsSoonAsWhatItWaitsForCame) {
    CountingCheck check;
    interruption::Scope scope(check);
    SleepingWait wait(3);
    // The deadline is unlimited, so only the wait's own done ends it. Stretch 3 reports done, so
    // the check ran only after stretches 1 and 2.
    EXPECT_TRUE(interruption::waitInSlices(Clock::time_point::max(), std::ref(wait)));
    EXPECT_EQ(wait.stretches.size(), 3u);
    EXPECT_EQ(check.calls, 2);
}

TEST(WaitInSlices, WhatTheCheckThrowsAbandonsTheWait) {
    // A wait without limit too: every stretch of it is a slice long at most.
    for (auto const deadline : {Clock::time_point::max(), Clock::now() + 1h}) {
        // The check throws on its second call, which comes after the second stretch. So exactly
        // two stretches are recorded and Stop leaves waitInSlices unchanged.
        CountingCheck check(2);
        interruption::Scope scope(check);
        SleepingWait wait;
        EXPECT_THROW(interruption::waitInSlices(deadline, std::ref(wait)), Stop);
        ASSERT_EQ(wait.stretches.size(), 2u);
        for (auto const& stretch : wait.stretches) EXPECT_LE(stretch.until - stretch.began, interruption::slice);
    }
}

TEST(WaitInSlices, ADeadlineLessThanASliceAwayIsOneStretch) {
    CountingCheck check;
    interruption::Scope scope(check);
    // Both deadlines are reached within the first stretch, so neither wait calls the check and
    // each asks once for the exact deadline.
    for (auto const deadline : {Clock::now() + 20ms, Clock::now() - 1s}) {
        SleepingWait wait;
        EXPECT_FALSE(interruption::waitInSlices(deadline, std::ref(wait)));
        ASSERT_EQ(wait.stretches.size(), 1u);
        EXPECT_EQ(wait.stretches[0].until, deadline);
    }
    EXPECT_EQ(check.calls, 0);
}

TEST(InterruptionScope, InstallsItsCheckForItsLifetimeOnItsThreadOnly) {
    // current() reads the check installed on the calling thread, and it is null when none is
    // installed.
    EXPECT_EQ(interruption::current(), nullptr);
    CountingCheck outer;
    CountingCheck inner;
    {
        interruption::Scope first(outer);
        EXPECT_EQ(interruption::current(), &outer);
        {
            // Scopes nest: the inner one takes over and, when it ends, puts the outer check back.
            interruption::Scope second(inner);
            EXPECT_EQ(interruption::current(), &inner);
            interruption::Check* elsewhere = &inner;
            // `elsewhere` starts non-null, so the expectation passes only if the other thread
            // really reads null; a new thread does not inherit this thread's scopes.
            std::thread([&] { elsewhere = interruption::current(); }).join();
            EXPECT_EQ(elsewhere, nullptr);
        }
        EXPECT_EQ(interruption::current(), &outer);
    }
    EXPECT_EQ(interruption::current(), nullptr);
}

}  // namespace
