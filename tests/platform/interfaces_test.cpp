/*
 * Checks the platform's exception types, ListenerRegistration and DataEventFilter. For the
 * exceptions it checks that what() returns the message unchanged and which handler catches each
 * type. For ListenerRegistration it checks that the action runs exactly once, when the
 * registration that holds it ends, under moves and assignment. For DataEventFilter it checks the
 * defaults and what a copy shares.
 */
#include <zeb/exceptions.hpp>
#include <zeb/ps.hpp>
#include <zeb/rr.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

using namespace orv::zeb;

TEST(Exceptions, WhatIsTheMessageUnchanged) {
    EXPECT_STREQ(ZebException("a").what(), "a");
    EXPECT_STREQ(TimeoutException("timeout when publishing").what(), "timeout when publishing");
    EXPECT_STREQ(IllegalStateException("Entity closed. Uri:opc.tcp://h#x").what(), "Entity closed. Uri:opc.tcp://h#x");
}

template <class Thrown, class Caught>
bool caughtAs() {
    try {
        throw Thrown("x");
    } catch (Caught const&) {
        return true;
    } catch (...) {
        return false;
    }
}

TEST(Exceptions, HierarchyDecidesWhichHandlerCatches) {
    // TimeoutException and IllegalStateException both derive from ZebException, which derives from
    // std::runtime_error.
    EXPECT_TRUE((caughtAs<TimeoutException, ZebException>()));
    EXPECT_TRUE((caughtAs<IllegalStateException, ZebException>()));
    EXPECT_TRUE((caughtAs<ZebException, std::runtime_error>()));
    EXPECT_TRUE((caughtAs<IllegalStateException, std::exception>()));
    // The two derived types are siblings, so neither handler catches the other.
    EXPECT_FALSE((caughtAs<TimeoutException, IllegalStateException>()));
    EXPECT_FALSE((caughtAs<IllegalStateException, TimeoutException>()));
    // A base-class object is not caught by a handler for a derived type.
    EXPECT_FALSE((caughtAs<ZebException, TimeoutException>()));
}

TEST(ListenerRegistration, RunsItsActionOnceWhenDestroyed) {
    int runs = 0;
    {
        // The action runs only when the registration is destroyed, not when it is built.
        rr::ListenerRegistration registration([&] { ++runs; });
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
}

TEST(ListenerRegistration, MovingHandsOverTheActionAndLeavesTheSourceEmpty) {
    int runs = 0;
    {
        rr::ListenerRegistration first([&] { ++runs; });
        // Moving hands the action on and leaves the source empty. At scope end only `third` holds
        // it, so destroying all three runs it once, not three times.
        rr::ListenerRegistration second(std::move(first));
        rr::ListenerRegistration third;
        third = std::move(second);
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
}

TEST(ListenerRegistration, AssigningOverARegistrationEndsTheOldOne) {
    int oldRuns = 0;
    int newRuns = 0;
    rr::ListenerRegistration registration([&] { ++oldRuns; });
    // Move-assigning over a live registration runs its old action at once. The new action waits
    // until `registration` goes out of scope.
    registration = rr::ListenerRegistration([&] { ++newRuns; });
    EXPECT_EQ(oldRuns, 1);
    EXPECT_EQ(newRuns, 0);
}

TEST(ListenerRegistration, AThrowingActionDoesNotLeaveTheDestructor) {
    // The destructor swallows what the action throws. The static_assert rules out copying, so an
    // action can only be handed on by moving it.
    EXPECT_NO_THROW({ rr::ListenerRegistration registration([] { throw std::runtime_error("x"); }); });
    static_assert(!std::is_copy_constructible_v<rr::ListenerRegistration>);
}

struct Sample {
    int value = 0;
};

TEST(DataEventFilter, DefaultsSelectEverything) {
    // The defaults are a null instance, the Any state and an empty event set; the test name takes
    // this combination to select everything.
    ps::DataEventFilter<Sample> const filter;
    EXPECT_EQ(filter.instance, nullptr);
    EXPECT_EQ(filter.instanceState, ps::InstanceState::Any);
    EXPECT_TRUE(filter.instanceEvents.empty());
    // These pin the enumerators' numeric values and the enums' 4-byte size, so reordering
    // enumerators or changing the underlying type fails here.
    EXPECT_EQ(static_cast<int>(ps::InstanceState::Any), 2);
    EXPECT_EQ(static_cast<int>(ps::InstanceEvent::Removed), 2);
    static_assert(sizeof(ps::InstanceState) == 4 && sizeof(ps::InstanceEvent) == 4);
}

TEST(DataEventFilter, CopiesShareTheInstanceAndOwnTheirEventSet) {
    ps::DataEventFilter<Sample> original;
    original.instance = std::make_shared<Sample>();
    original.instanceEvents = {ps::InstanceEvent::Created};
    // A copy shares the pointed-to instance but holds its own set and state, so changing the copy
    // leaves the original as it was.
    auto copy = original;
    copy.instanceEvents.insert(ps::InstanceEvent::Removed);
    copy.instanceState = ps::InstanceState::NotAlive;
    EXPECT_EQ(copy.instance, original.instance);
    EXPECT_EQ(original.instanceEvents, std::set<ps::InstanceEvent>{ps::InstanceEvent::Created});
    EXPECT_EQ(original.instanceState, ps::InstanceState::Any);
}

}  // namespace
