// Waiting calls: readDataEvents and poll while events arrive, their
// wake-ups, close ending them, huge timeouts, and the subscriber going away
// while one waits.

#include "support.hpp"

#include <random>

namespace queuetest {
namespace {

/// Waits until `count` waiting calls have registered their listeners.
void awaitListeners(Queue& queue, std::size_t count) {
    // Polls under dataMutex until predicates holds exactly count entries; each waiting
    // readDataEvents or poll adds one. If the assertion fails, ASSERT_TRUE returns only from this
    // helper, and the test carries on.
    ASSERT_TRUE(m2test::eventually([&] {
        std::lock_guard<std::mutex> lock(queue.dataMutex);
        return queue.predicates.size() == count;
    }));
}

// One sample is queued before the call, with a limit of 3. The reader takes it, then takes the two
// that arrive through its listener and returns. It leaves the queue and predicates empty, so the
// next sample is queued normally.
TEST(ReadDataEvents, TakesEventsThatArriveWhileItWaitsInsteadOfQueueingThem) {
    auto const queue = makeQueue();
    feed(*queue, 1);
    Events events;
    std::size_t taken = 0;
    // taken is written on the reader thread and read after join, which orders the two.
    std::thread reader([&] { taken = queue->readDataEvents(filterOf(), events, 3, 10s); });
    awaitListeners(*queue, 1);
    feed(*queue, 2);
    feed(*queue, 3);
    reader.join();
    EXPECT_EQ(taken, 3u);
    ASSERT_EQ(events.size(), 3u);
    // The last event taken is the last one fed, so arrival order is kept.
    EXPECT_EQ(valueOf(*events[2]->getData()), 3);
    EXPECT_TRUE(queue->queue.empty());
    EXPECT_TRUE(queue->predicates.empty());
    feed(*queue, 4);
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{4}));
}

// Limit 0 means no count: the call collects until its 200 ms end, then returns the 2 it took.
TEST(ReadDataEvents, WithoutLimitTakesEverythingUntilItsDeadline) {
    auto const queue = makeQueue();
    Events events;
    std::size_t taken = 0;
    auto const start = std::chrono::steady_clock::now();
    std::thread reader([&] { taken = queue->readDataEvents(filterOf(), events, 0, 200ms); });
    awaitListeners(*queue, 1);
    feed(*queue, 1);
    feed(*queue, 2);
    reader.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(taken, 2u);
    EXPECT_TRUE(queue->queue.empty());
}

// The listener's wake-up must reach the reader wherever the event lands:
// before the reader looks at the queue, between its registration and its
// wait, or during the wait.
TEST(ReadDataEvents, EveryRoundRacingAProducerEndsPromptlyAfterItsEvent) {
    // The fixed seed 7 repeats the same delays on every run. Across 300 rounds, delays of 0 to 150
    // µs land the feed at different points around the reader's registration. Limit 1 makes each
    // read return on its event.
    auto const queue = makeQueue();
    std::mt19937 random(7);
    std::uniform_int_distribution<int> delayMicros(0, 150);
    for (int round = 0; round < 300; ++round) {
        Events events;
        auto reading = std::async(std::launch::async, [&] { return queue->readDataEvents(filterOf(), events, 1, 5s); });
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        feed(*queue, static_cast<float>(round));
        auto const fed = std::chrono::steady_clock::now();
        // Two seconds without a return counts as a missed wake-up. The test still waits for the
        // reader before returning, because the reader writes into events on this stack.
        if (reading.wait_for(2s) != std::future_status::ready) {
            ADD_FAILURE() << "round " << round << ": the reader missed its wake-up";
            reading.wait();
            return;
        }
        ASSERT_EQ(reading.get(), 1u) << "round " << round;
        EXPECT_LT(std::chrono::steady_clock::now() - fed, 2s);
        // Each round must take its event rather than leave it queued for the next round.
        ASSERT_TRUE(queue->queue.empty());
    }
    EXPECT_TRUE(queue->predicates.empty());
}

// ---- poll ------------------------------------------------------------------

TEST(Poll, RunsTheCallbacksOfArrivingEventsOnThePollingThread) {
    // Samples are fed on the test thread, yet poll(2, 10s) must run both callbacks on the thread
    // that called it, then return 2.
    auto const queue = makeQueue();
    std::vector<float> values;
    std::vector<std::thread::id> threads;
    auto const subscription =
        queue->subscribe(filterOf(), [&](Subscriber<FloatT>&, DataEvent<FloatT> const& e) {
            values.push_back(valueOf(*e.getData()));
            threads.push_back(std::this_thread::get_id());
        });
    std::size_t ran = 0;
    std::thread::id pollingThread;
    // pollingThread is set on the poller thread and read only after join.
    std::thread poller([&] {
        pollingThread = std::this_thread::get_id();
        ran = queue->poll(2, 10s);
    });
    awaitListeners(*queue, 1);
    feed(*queue, 1);
    feed(*queue, 2);
    poller.join();
    EXPECT_EQ(ran, 2u);
    EXPECT_EQ(values, (std::vector<float>{1, 2}));
    for (auto id : threads) EXPECT_EQ(id, pollingThread);
    EXPECT_TRUE(queue->queue.empty());
    EXPECT_TRUE(queue->predicates.empty());
}

// Poll registers a predicate even with no subscription to run. The sample stays queued, and poll
// waits the full 200 ms to return 0.
TEST(Poll, WithoutSubscriptionsWaitsItsTimeoutWhileEventsAreQueued) {
    auto const queue = makeQueue();
    // ran starts at 1, so a 0 can only come from poll.
    std::size_t ran = 1;
    auto const start = std::chrono::steady_clock::now();
    std::thread poller([&] { ran = queue->poll(0, 200ms); });
    awaitListeners(*queue, 1);
    feed(*queue, 1);
    poller.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    EXPECT_EQ(ran, 0u);
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{1}));
}

// The first callback blocks past the poll's 100 ms deadline. Samples 2 and 3 reach the poll while
// that callback runs, are not run, and go back to the queue in arrival order.
TEST(Poll, EventsStillPendingAtTheDeadlineGoBackToTheQueueInOrder) {
    auto const queue = makeQueue();
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    int calls = 0;
    auto const subscription = queue->subscribe(filterOf(), [&](Subscriber<FloatT>&, DataEvent<FloatT> const&) {
        if (calls++ == 0) {
            started.set_value();
            released.wait();  // outlasts the deadline of the poll
        }
    });
    std::size_t ran = 0;
    std::thread poller([&] { ran = queue->poll(0, 100ms); });
    awaitListeners(*queue, 1);
    feed(*queue, 1);
    started.get_future().wait();
    feed(*queue, 2);  // handed over while the first callback runs
    feed(*queue, 3);
    // The 150 ms sleep lets the poll's deadline pass before the callback is released.
    std::this_thread::sleep_for(150ms);
    release.set_value();
    poller.join();
    EXPECT_EQ(ran, 1u);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(queue->predicates.empty());
    EXPECT_EQ(valuesOf(queue->read(0)), (std::vector<float>{2, 3}));
}

TEST(Poll, AWaitingPhaseCallbackMayUseItsSubscriberAndCloseItsHandle) {
    auto const queue = makeQueue();
    feed(*queue, 1);  // Created: not for the subscription, stays queued
    // The handle sits behind a shared_ptr so the lambda can reach the subscription that the same
    // statement creates.
    auto const handle = std::make_shared<std::unique_ptr<Subscription>>();
    std::vector<float> readInCallback;
    *handle = queue->subscribe(filterOf({InstanceEvent::Updated}),
                               [&](Subscriber<FloatT>& subscriber, DataEvent<FloatT> const&) {
                                   // The Created sample was queued before subscribing, and reading
                                   // through the subscriber inside the callback returns it.
                                   readInCallback = valuesOf(subscriber.read(0));
                                   (*handle)->close();
                               });
    std::size_t ran = 0;
    std::thread poller([&] { ran = queue->poll(1, 10s); });
    awaitListeners(*queue, 1);
    feed(*queue, 2);  // Updated: handed over, run with no lock held
    poller.join();
    EXPECT_EQ(ran, 1u);
    EXPECT_EQ(readInCallback, (std::vector<float>{1}));
    // Closing its own handle from inside the callback removed the synchronous subscription.
    EXPECT_TRUE(queue->syncSubscriptions.empty());
}

// ---- close ends waits ----------------------------------------------------------

TEST(Close, EndsWaitsWithoutLimitPromptlyWithWhatTheyHave) {
    // Both waits use milliseconds::max() and a limit of 5. Each takes one event before close ends
    // it with a count of 1, leaving no predicates and no waiters.
    auto const queue = makeQueue();
    std::atomic<int> polled{0};
    auto const subscription = queue->subscribe(filterOf({InstanceEvent::Updated}),
                                               [&](Subscriber<FloatT>&, DataEvent<FloatT> const&) { ++polled; });
    Events events;
    auto reading = std::async(std::launch::async,
                              [&] { return queue->readDataEvents(filterOf({InstanceEvent::Created}), events, 5,
                                                                 std::chrono::milliseconds::max()); });
    auto polling = std::async(std::launch::async, [&] { return queue->poll(5, std::chrono::milliseconds::max()); });
    awaitListeners(*queue, 2);
    feed(*queue, 1);  // Created: for the reader
    feed(*queue, 2);  // Updated: for the poll
    // Waits until the poll's callback has run, so close comes after both events were handed over.
    ASSERT_TRUE(m2test::eventually([&] { return polled.load() == 1; }));
    queue->close();
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(polling.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reading.get(), 1u);
    EXPECT_EQ(polling.get(), 1u);
    EXPECT_TRUE(queue->predicates.empty());
    EXPECT_TRUE(queue->waiters.empty());
}

// The callback blocks on sample 1 while sample 2 arrives. Close ends the poll, which returns 1 and
// puts sample 2 back in the queue.
TEST(Close, EndsAPollWhoseEventsArePendingAndPutsThemBack) {
    auto const queue = makeQueue();
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future().share();
    int calls = 0;
    auto const subscription = queue->subscribe(filterOf(), [&](Subscriber<FloatT>&, DataEvent<FloatT> const&) {
        if (calls++ == 0) {
            started.set_value();
            released.wait();
        }
    });
    auto polling = std::async(std::launch::async, [&] { return queue->poll(0, std::chrono::milliseconds::max()); });
    awaitListeners(*queue, 1);
    feed(*queue, 1);
    started.get_future().wait();
    feed(*queue, 2);
    queue->close();
    // Close has already returned while the poll's callback is still blocked, because the release
    // comes only afterwards.
    release.set_value();
    ASSERT_EQ(polling.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(polling.get(), 1u);
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{2}));
}

// ---- close stops the callbacks --------------------------------------------------

// A listener blocked in its call while another thread closes the
// subscriber: close returns only once that call has ended, and no sample
// handed in later reaches a callback.
TEST(Close, FromAnotherThreadWaitsForTheRunningListenerAndNothingStartsAfter) {
    // An asynchronous listener blocks on its first call, and a notifier waits for Removed. A close
    // from another thread must wait for the listener, and no later sample, a loss included, may
    // reach either callback.
    auto const queue = makeQueue();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    auto const listener = queue->subscribeAsync(filterOf({InstanceEvent::Created, InstanceEvent::Updated}),
                                                [&](Subscriber<FloatT>&, DataEvent<FloatT> const&) {
                                                    if (started++ == 0) {
                                                        entered.set_value();
                                                        released.wait();
                                                    }
                                                    ++finished;
                                                });
    std::atomic<int> noticed{0};
    auto const notifier = queue->subscribeAsync(filterOf({InstanceEvent::Removed}),
                                                Queue::NotifierCallback([&](Subscriber<FloatT>&) { ++noticed; }));
    // Fed on its own thread because feed returns only when the blocked listener does.
    auto delivering = std::async(std::launch::async, [&] { feed(*queue, 1); });
    entered.get_future().wait();
    std::atomic<int> finishedAtReturn{-1};
    auto closing = std::async(std::launch::async, [&] {
        queue->close();
        finishedAtReturn = finished.load();
    });
    // However long the listener takes, close waits for it.
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(delivering.wait_for(10s), std::future_status::ready);
    // finished is already 1 when close returns, so the blocked call ended before close did.
    EXPECT_EQ(finishedAtReturn.load(), 1);
    feed(*queue, 2);
    long const now = orv::zeb::util::currentTimeMillis();
    queue->newData(nullptr, 0.0, 0, now);  // a loss: for the notifier, were it still called
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(noticed.load(), 0);
}

// ---- timeouts beyond the clock ------------------------------------------------

class HugeTimeout : public ::testing::TestWithParam<std::chrono::milliseconds> {};

// The reader wants Created, the first sample, and the poll's subscription wants Updated, the
// second. Each must return 1 on its event, whatever the huge timeout.
TEST_P(HugeTimeout, IsNoLimitAndTheWaitEndsOnItsEvent) {
    auto const queue = makeQueue();
    auto const subscription = queue->subscribe(filterOf({InstanceEvent::Updated}),
                                               [](Subscriber<FloatT>&, DataEvent<FloatT> const&) {});
    Events events;
    auto reading = std::async(std::launch::async, [&] {
        return queue->readDataEvents(filterOf({InstanceEvent::Created}), events, 1, GetParam());
    });
    auto polling = std::async(std::launch::async, [&] { return queue->poll(1, GetParam()); });
    awaitListeners(*queue, 2);
    feed(*queue, 1);
    feed(*queue, 2);
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(polling.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reading.get(), 1u);
    EXPECT_EQ(polling.get(), 1u);
}

// max() and max() minus 1 ms cannot be added to a clock time without overflow. The other rows are
// 10^15 ms and 200 years expressed in hours.
INSTANTIATE_TEST_SUITE_P(Queue, HugeTimeout,
                         ::testing::Values(std::chrono::milliseconds::max(),
                                           std::chrono::milliseconds::max() - std::chrono::milliseconds(1),
                                           std::chrono::milliseconds(1'000'000'000'000'000),
                                           std::chrono::hours(24 * 365 * 200)),
                         [](auto const& info) {
                             // Names each case by its count in milliseconds; for example,
                             // 24*365*200 hours gives "6307200000000ms".
                             return std::to_string(info.param.count()) + "ms";
                         });

// ---- the subscriber goes away ----------------------------------------------------

TEST(Lifetime, AWaitingCallKeepsTheQueueWhenItsSubscriberIsDestroyed) {
    // The read is entered through the facade, and the facade is then destroyed. The waiting call
    // keeps the queue alive until its 200 ms timeout returns 0, and then the queue is freed.
    auto facade = std::make_unique<Facade>(QoSList{});
    std::weak_ptr<Queue> const queue = facade->impl;
    Events events;
    auto reading =
        std::async(std::launch::async, [&, f = facade.get()] { return f->readDataEvents(filterOf(), events, 1, 200ms); });
    awaitListeners(*queue.lock(), 1);
    facade.reset();
    EXPECT_FALSE(queue.expired());
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reading.get(), 0u);
    EXPECT_TRUE(queue.expired());
}

TEST(Lifetime, ClosingThenDestroyingTheSubscriberEndsItsWaitsPromptly) {
    // Closing then destroying the facade ends a poll with an unlimited timeout promptly, returning
    // 0. The subscription handle still keeps the queue alive.
    auto facade = std::make_unique<Facade>(QoSList{});
    std::weak_ptr<Queue> const queue = facade->impl;
    auto const subscription =
        facade->subscribe(filterOf(), [](Subscriber<FloatT>&, DataEvent<FloatT> const&) {});
    auto polling =
        std::async(std::launch::async, [f = facade.get()] { return f->poll(0, std::chrono::milliseconds::max()); });
    awaitListeners(*queue.lock(), 1);
    facade->close();
    facade.reset();
    ASSERT_EQ(polling.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(polling.get(), 0u);
    EXPECT_FALSE(queue.expired());  // the handle still holds it
}

}  // namespace
}  // namespace queuetest
