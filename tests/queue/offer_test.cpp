// How a new event is offered to the registered predicates in key order
// before it is queued, and the Deadline purge at the head of the queue.

#include "support.hpp"

namespace queuetest {
namespace {

// Tests how Queue::newData offers each new event to the registered predicates before queueing it,
// and how a Deadline purge trims expired events from the head. A notifier is told of the event but
// leaves it queued, which also ends the offer. A listener takes the event, so it is not queued.
// Predicates are tried in the order they subscribed. newData's second argument is the event's
// timestamp and its fourth is its reception time. Purging applies a cut-off of the reception time
// minus the deadline. R is a fixed reception time in the same millisecond units, so the purge
// tests can state exact cut-offs.
constexpr long R = 1'700'000'000'000;

// Turns milliseconds into the double timestamp form that newData takes as its second argument.
double at(long ms) { return orv::zeb::util::timestampToDouble(ms); }

// Records how often the notifier ran and, in order, which values the listener received.
struct Calls {
    int notifier = 0;
    std::vector<float> listener;
};

std::unique_ptr<Subscription> notifier(Queue& queue, Calls& calls) {
    // filterOf() with no kinds matches every event here, so this notifier is offered each new
    // event.
    return queue.subscribeAsync(filterOf(), Queue::NotifierCallback([&](Subscriber<FloatT>&) { ++calls.notifier; }));
}

std::unique_ptr<Subscription> listener(Queue& queue, Calls& calls) {
    // The listener's EventCallback receives the event itself, and its subscription takes the event
    // out of the intake.
    return queue.subscribeAsync(filterOf(), Queue::EventCallback([&](Subscriber<FloatT>&, DataEvent<FloatT> const& e) {
                                    calls.listener.push_back(valueOf(*e.getData()));
                                }));
}

// Keys come from newUUID, which orders them by creation: what subscribes
// first is offered new events first.
TEST(Offer, ANotifierBeforeAListenerKeepsTheEventForTheReaders) {
    auto const queue = makeQueue();
    Calls calls;
    auto const first = notifier(*queue, calls);
    auto const second = listener(*queue, calls);
    // The notifier is offered the event first and is told of it; the offer then stops, so the
    // listener is never called and the event is queued.
    feed(*queue, 1);
    EXPECT_EQ(calls.notifier, 1);
    EXPECT_TRUE(calls.listener.empty());
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{1}));
}

TEST(Offer, AListenerBeforeANotifierTakesTheEvent) {
    auto const queue = makeQueue();
    Calls calls;
    auto const first = listener(*queue, calls);
    auto const second = notifier(*queue, calls);
    // The listener, registered first, takes the event, so the notifier never hears of it and
    // nothing is queued.
    feed(*queue, 1);
    EXPECT_EQ(calls.notifier, 0);
    EXPECT_EQ(calls.listener, (std::vector<float>{1}));
    EXPECT_TRUE(queue->queue.empty());
}

TEST(Offer, ANonMatchingPredicatePassesTheEventOn) {
    auto const queue = makeQueue();
    Calls calls;
    // This predicate accepts only Removed events, so the Created event passes it untouched.
    auto const onlyRemoved = queue->subscribeAsync(
        filterOf({InstanceEvent::Removed}),
        Queue::EventCallback([&](Subscriber<FloatT>&, DataEvent<FloatT> const&) { calls.listener.push_back(-1); }));
    auto const second = notifier(*queue, calls);
    feed(*queue, 1);
    EXPECT_TRUE(calls.listener.empty());
    EXPECT_EQ(calls.notifier, 1);
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{1}));
}

TEST(Offer, ATakenEventLeavesTheQueueAsItWasExpiredEventsIncluded) {
    long const now = orv::zeb::util::currentTimeMillis();
    // Deadline 1000 ms: at reception r the cut-off is r - 1000.
    auto const queue = makeQueue(0, 1000);
    std::vector<float> taken;
    auto taker = queue->subscribeAsync(filterOf({InstanceEvent::Updated}),
                                       Queue::EventCallback([&](Subscriber<FloatT>&, DataEvent<FloatT> const& e) {
                                           taken.push_back(valueOf(*e.getData()));
                                       }));
    // The timestamp is 5 s old, but the reception time is equally old, so the cut-off is now -
    // 6000 and the event stays.
    queue->newData(sample(1), at(now - 5000), 1, now - 5000);  // Created: queued
    // The taker takes this Updated event before any purge, so sample 1 stays even though the
    // cut-off now - 1000 would expire it.
    queue->newData(sample(2), at(now), 1, now);                // Updated: taken, nothing purged
    EXPECT_EQ(taken, (std::vector<float>{2}));
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{1}));
    taker.reset();
    queue->newData(sample(3), at(now), 1, now);  // queued, and the expired head goes
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{3}));
}

TEST(Offer, AWaitingReaderAtItsLimitIsRemovedAndLaterEventsAreQueued) {
    auto const queue = makeQueue();
    std::size_t taken = 0;
    Events events;
    // A reader with limit 2 waits as a registered predicate and takes events straight from the
    // intake.
    std::thread reader([&] { taken = queue->readDataEvents(filterOf(), events, 2, 10s); });
    ASSERT_TRUE(m2test::eventually([&] {
        // Predicates are read under dataMutex, which keeps this check from racing the reader's
        // registration.
        std::lock_guard<std::mutex> lock(queue->dataMutex);
        return queue->predicates.size() == 1;
    }));
    // Values 1 and 2 go to the reader. On reaching its limit its predicate is removed, so value 3
    // finds no taker and is queued.
    for (float v : {1.f, 2.f, 3.f}) feed(*queue, v);
    reader.join();
    EXPECT_EQ(taken, 2u);
    EXPECT_TRUE(queue->predicates.empty());
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{3}));
}

TEST(Offer, AThrowingPredicateLosesTheEventAndReleasesTheLocks) {
    auto const queue = makeQueue();
    auto filter = filterOf();
    // A filter with an instance makes the predicate compare every offered sample against that
    // instance.
    filter.instance = std::make_shared<Float>();
    Calls calls;
    auto const byInstance = queue->subscribeAsync(
        filter, Queue::EventCallback([&](Subscriber<FloatT>&, DataEvent<FloatT> const&) { calls.listener.push_back(0); }));
    long const now = orv::zeb::util::currentTimeMillis();
    // Matching a sample of a foreign class against an instance fails.
    EXPECT_EQ(m2test::messageOf<orv::zeb::IllegalStateException>(
                  [&] { queue->newData(std::make_unique<ForeignFloat>(), at(now), 1, now); }),
              "data type for instance or value is incorrect. Not a Zeb supported type");
    EXPECT_TRUE(queue->queue.empty());
    feed(*queue, 2);  // neither lock is still held
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{2}));
    EXPECT_TRUE(calls.listener.empty());  // an instance matches nothing of this package
}

TEST(Offer, ANotifierIsToldOfAnEventThatAFullQueueThenDrops) {
    auto const queue = makeQueue();
    // A queue limit of one makes the second event overflow.
    queue->maxQueueSize = 1;
    Calls calls;
    auto const told = notifier(*queue, calls);
    feed(*queue, 1);
    feed(*queue, 2);
    // The notifier hears of both events, so it is told before the full queue drops the second one.
    EXPECT_EQ(calls.notifier, 2);
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{1}));
}

// ---- the Deadline purge ---------------------------------------------------

TEST(Purge, OnlyExpiredEventsAtTheHeadGoWhenAnEventIsQueued) {
    auto const queue = makeQueue(0, 1000);
    // With reception R and deadline 1000, the final intake cuts off at R - 1000.
    long const cutoff = R - 1000;
    // Received long ago, so that their own intake keeps them.
    queue->newData(sample(1), at(cutoff - 1000), 1, cutoff - 1000);
    queue->newData(sample(2), at(cutoff + 1000), 1, cutoff - 1000);
    queue->newData(sample(3), at(cutoff - 2000), 1, cutoff - 1000);
    // At R, sample 1 (cutoff - 1000) goes. Sample 2 (cutoff + 1000) is not expired and stops the
    // purge, so sample 3 stays behind it even though it is older.
    queue->newData(sample(4), at(R), 1, R);
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{2, 3, 4}));
}

TEST(Purge, AnEventExactlyAtTheCutOffStays) {
    auto const queue = makeQueue(0, 1000);
    queue->newData(sample(1), at(R - 1000), 1, R - 1000);
    // Reception R gives cut-off R - 1000, and an event exactly at it is kept.
    queue->newData(sample(2), at(R), 1, R);
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{1, 2}));
    // Reception R + 1 moves the cut-off to R, so sample 1 at R - 1000 is purged.
    queue->newData(sample(3), at(R + 1), 1, R + 1);
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{2, 3}));
}

TEST(Purge, ALossEventGoesAsSoonAsItIsAtTheHead) {
    auto const queue = makeQueue(0, 1000);
    queue->newData(sample(1), at(R - 5000), 1, R);  // too old, but a sample was seen
    // A null sample with validity 0 is queued as an event without data and timestamp 0.0.
    queue->newData(nullptr, 0.0, 0, R);
    // One event is left: sample 1 was purged by this intake, and the dataless event took its
    // place.
    ASSERT_EQ(queue->queue.size(), 1u);
    queue->newData(sample(2), at(R), 1, R);
    // The dataless event at the head is purged by the next intake.
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{2}));
}

TEST(Purge, ANegativeDeadlinePutsTheCutOffAfterTheReception) {
    auto const queue = makeQueue(0, -1000);  // samples pass the intake only from 1 s ahead
    // Reception R with deadline -1000 gives cut-off R + 1000, so timestamp R + 1500 is kept.
    queue->newData(sample(1), at(R + 1500), 1, R);
    queue->newData(sample(2), at(R + 3000), 1, R);
    queue->newData(sample(3), at(R + 2700), 1, R + 1600);  // cut-off R + 2600: the first goes
    // Sample 2 at R + 3000 is above the R + 2600 cut-off and stays.
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{2, 3}));
}

}  // namespace
}  // namespace queuetest
