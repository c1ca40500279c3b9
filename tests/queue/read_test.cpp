// Reading a queued subscriber without waiting: samples, loans, instances,
// data events and the first pass of poll; and what a closed one refuses.

#include "support.hpp"

namespace queuetest {
namespace {

// Tests the non-waiting reads of a queued subscriber: read, loanedRead, readInstance,
// readDataEvents and one pass of poll, plus refusal after close. queueOf writes each letter of a
// pattern as one event, and patternOf reads the queue back the same way, so each case states the
// queue before and after as short strings. Read and ClosedQueue are parameterised over tables of
// cases and operations. Reads drop the invalid events they pass and purge expired events from the
// head. Helpers such as makeQueue, sample, filterOf and valueOf come from support.hpp.
double at(long ms) { return orv::zeb::util::timestampToDouble(ms); }

// Queues one event per letter: 'A'.. a valid sample of value 1.., 'i' a
// sample the source marked not valid, 'u' a value that did not convert.
void queueOf(Queue& queue, std::string const& pattern) {
    // One shared timestamp and reception time keeps every event well inside any deadline.
    long const now = orv::zeb::util::currentTimeMillis();
    for (char c : pattern) {
        if (c == 'i')
            queue.newData(sample(0), at(now), 0, now);
        else if (c == 'u')
            queue.newData(nullptr, at(now), 1, now);
        else
            queue.newData(sample(static_cast<float>(c - 'A' + 1)), at(now), 1, now);
    }
}

// Inverse of queueOf's letters: value 1 gives 'A', value 2 gives 'B'.
std::string letter(FloatT const& data) { return std::string(1, static_cast<char>('A' + valueOf(data) - 1)); }

std::string patternOf(Queue const& queue) {
    std::string result;
    for (auto const& event : queue.queue)
        result += event->hasValidData() ? letter(*event->getData()) : event->getData() ? "i" : "u";
    return result;
}

struct ReadCase {
    std::string name;
    std::string queued;
    // Limit passed to read; 0 means no limit.
    std::size_t n;
    std::string returned;
    std::string left;
};

// gtest prints a parameter through PrintTo, and printing only the name keeps failure output short.
void PrintTo(ReadCase const& c, std::ostream* os) { *os << c.name; }

class Read : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Read, TakesValidSamplesOldestFirstAndDropsTheRestOnTheWay) {
    ReadCase const& c = GetParam();
    auto const queue = makeQueue();
    queueOf(*queue, c.queued);
    std::string returned;
    // read walks the queue from the head, dropping the invalid events it passes, until it has
    // taken n valid samples or the queue ends.
    for (auto const& s : queue->read(c.n)) {
        ASSERT_NE(s, nullptr);
        returned += letter(*s);
    }
    EXPECT_EQ(returned, c.returned);
    EXPECT_EQ(patternOf(*queue), c.left);
}

// For "iAuBC" with limit 2: i is dropped, A is taken, u is dropped, B is taken, and the walk
// stops, leaving C. In "Ai" the walk stops after A, so i behind it is never visited. The last
// lambda names each case by its `name` field.
INSTANTIATE_TEST_SUITE_P(Queue, Read,
                         ::testing::Values(ReadCase{"NoLimitTakesAll", "ABCDE", 0, "ABCDE", ""},
                                           ReadCase{"LimitTakesTheOldest", "ABCDE", 3, "ABC", "DE"},
                                           ReadCase{"LimitAboveTheQueue", "ABCD", 10, "ABCD", ""},
                                           ReadCase{"EmptyWithoutLimit", "", 0, "", ""},
                                           ReadCase{"EmptyWithLimit", "", 5, "", ""},
                                           ReadCase{"InvalidOnTheWayDoNotCount", "iAuBC", 2, "AB", "C"},
                                           ReadCase{"InvalidBehindTheLastTakenStays", "Ai", 1, "A", "i"},
                                           ReadCase{"OnlyInvalidEmptiesTheQueue", "iuiu", 1, "", ""}),
                         [](auto const& info) { return info.param.name; });

TEST(Read, ReturnsTheVerySamplesHandedIn) {
    auto const queue = makeQueue();
    long const now = orv::zeb::util::currentTimeMillis();
    std::vector<FloatT*> handedIn;
    for (int i = 0; i < 3; ++i) {
        auto s = sample(static_cast<float>(i));
        handedIn.push_back(s.get());
        queue->newData(std::move(s), at(now), 1, now);
    }
    auto const samples = queue->read(0);
    ASSERT_EQ(samples.size(), 3u);
    // The pointers match, so the queue returns the same objects it was handed rather than copies.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(samples[i].get(), handedIn[i]);
}

TEST(Read, PurgesExpiredEventsAtTheHeadOnly) {
    auto const queue = makeQueue(0, 1000);
    long const now = orv::zeb::util::currentTimeMillis();
    // Reception now - 5000 gives these intakes a cut-off of now - 6000, so all three are queued.
    queue->newData(sample(1), at(now - 5000), 1, now - 5000);
    queue->newData(sample(2), at(now + 60'000), 1, now - 5000);
    queue->newData(sample(3), at(now - 5000), 1, now - 5000);  // expired, but behind a younger one
    // read purges with the cut-off now - 1000. Sample 1 goes, sample 2 from the future stops the
    // purge, and sample 3 is returned despite its age.
    EXPECT_EQ(valuesOf(queue->read(0)), (std::vector<float>{2, 3}));

    queue->newData(sample(4), at(now - 5000), 1, now - 5000);
    // Sample 4 is alone at the head and expired, so read purges it and returns nothing.
    EXPECT_TRUE(queue->read(0).empty());
    EXPECT_TRUE(queue->queue.empty());
}

TEST(LoanedRead, LendsTheOldestValidSampleItself) {
    auto const queue = makeQueue();
    EXPECT_EQ(queue->loanedRead(), nullptr);
    queueOf(*queue, "uAB");
    // The second queued event holds A, because the 'u' event comes first.
    FloatT* const first = std::next(queue->queue.begin())->get()->getData().get();
    auto const loan = queue->loanedRead();
    ASSERT_NE(loan, nullptr);
    // The loan exposes the queued object itself.
    EXPECT_EQ(&loan->getData(), first);
    loan->close();
    // Closing the loan twice is allowed and does not detach its data.
    loan->close();
    EXPECT_EQ(&loan->getData(), first);
    // Lending A dropped the 'u' in front of it and left B queued.
    EXPECT_EQ(patternOf(*queue), "B");

    queue->close();
    EXPECT_EQ(valueOf(loan->getData()), 1);  // the loan does not depend on its subscriber
}

TEST(LoanedRead, OnlyInvalidEventsAreDroppedAndNothingIsLent) {
    auto const queue = makeQueue();
    queueOf(*queue, "iu");
    // An empty result still drops the invalid events it passed.
    EXPECT_EQ(queue->loanedRead(), nullptr);
    EXPECT_TRUE(queue->queue.empty());
}

// ---- instances --------------------------------------------------------------

TEST(ReadInstance, FindsNothingForAStructureWithoutKeyAndTakesNothing) {
    auto const queue = makeQueue();
    queueOf(*queue, "AB");
    Float const key;
    ForeignFloat foreignTarget;
    // Float has no key, so no instance is found and the queue is left untouched.
    EXPECT_EQ(queue->readInstance(key), nullptr);
    EXPECT_FALSE(queue->readInstance(key, foreignTarget));  // the target is not even looked at
    EXPECT_EQ(queue->loanedReadInstance(key), nullptr);
    EXPECT_EQ(patternOf(*queue), "AB");
}

TEST(ReadInstance, RefusesAKeyOfAnotherClassAfterThePurge) {
    auto const queue = makeQueue(0, 1000);
    long const now = orv::zeb::util::currentTimeMillis();
    // This sample is expired at read time and goes in the purge that comes before the class check.
    queue->newData(sample(1), at(now - 5000), 1, now - 5000);
    queue->newData(sample(2), at(now + 60'000), 1, now - 5000);
    ForeignFloat const key;
    Float target;
    // Each of the three instance reads refuses a ForeignFloat key with the same message.
    for (auto const& call : std::vector<std::function<void()>>{[&] { queue->readInstance(key); },
                                                                [&] { queue->readInstance(key, target); },
                                                                [&] { queue->loanedReadInstance(key); }})
        EXPECT_EQ(m2test::messageOf<orv::zeb::IllegalStateException>(call),
                  "data type for instance or value is incorrect. Not a Zeb supported type");
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{2}));
}

TEST(ReadInstance, TakesTheOldestValidSampleOfOneKeyedInstance) {
    // KeyedImpl samples are tracked per key in `instances`.
    auto const queue = std::make_shared<KeyedQueue>(QoSList{});
    long const now = orv::zeb::util::currentTimeMillis();
    queue->newData(keyed(1, 0), at(now), 0, now);  // no valid data
    queue->newData(keyed(2, 20), at(now), 1, now);
    auto a = keyed(1, 10);
    Keyed* const aObject = a.get();
    queue->newData(std::move(a), at(now), 1, now);
    queue->newData(keyed(1, 11), at(now), 1, now);

    // For key 1 the invalid first event is skipped and `a`, the oldest valid one, is returned.
    // That leaves key 2's 20 and key 1's 11: two events in two instances.
    auto const first = queue->readInstance(KeyedImpl(1));
    EXPECT_EQ(first.get(), aObject);
    EXPECT_EQ(queue->queue.size(), 2u);
    EXPECT_EQ(queue->instances.size(), 2u);

    KeyedImpl target(9, 99);
    ForeignKeyed wrongTarget;
    EXPECT_EQ(m2test::messageOf<orv::zeb::IllegalStateException>([&] { queue->readInstance(KeyedImpl(2), wrongTarget); }),
              "data type for instance or value is incorrect. Not a DDS supported type");
    EXPECT_EQ(queue->instances.size(), 1u);  // the sample of key 2 is lost with its instance
    // The target overload fills the caller's object with key 1's remaining value 11 and returns
    // true. A later call for the now-empty key returns false.
    ASSERT_TRUE(queue->readInstance(KeyedImpl(1), target));
    EXPECT_EQ(target.value(), 11);
    EXPECT_TRUE(queue->instances.empty());
    EXPECT_TRUE(queue->queue.empty());
    EXPECT_FALSE(queue->readInstance(KeyedImpl(1), target));
}

TEST(ReadInstance, DropsAnInstanceThatHasOnlyInvalidEvents) {
    auto const queue = std::make_shared<KeyedQueue>(QoSList{});
    long const now = orv::zeb::util::currentTimeMillis();
    queue->newData(keyed(1, 10), at(now), 0, now);
    queue->newData(keyed(1, 11), at(now), 0, now);
    queue->newData(keyed(2, 20), at(now), 1, now);
    // Both events of key 1 are invalid, so nothing is lent, and instance 1 goes along with its
    // events.
    EXPECT_EQ(queue->loanedReadInstance(KeyedImpl(1)), nullptr);
    EXPECT_EQ(queue->instances.size(), 1u);
    ASSERT_EQ(queue->queue.size(), 1u);
    auto const loan = queue->loanedReadInstance(KeyedImpl(2));
    ASSERT_NE(loan, nullptr);
    EXPECT_EQ(loan->getData().value(), 20);
}

// ---- data events --------------------------------------------------------------

TEST(ReadDataEvents, WithoutTimeoutTakesWhatMatchesAndLeavesTheRestInOrder) {
    auto const queue = makeQueue();
    queueOf(*queue, "ABCDE");
    // Four empty slots stand for what the caller already held. The two read events are appended
    // after them at indices 4 and 5.
    Events events(4);  // what the caller held stays in front
    EXPECT_EQ(queue->readDataEvents(filterOf(), events, 2, 0ms), 2u);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(valueOf(*events[4]->getData()), 1);
    EXPECT_EQ(valueOf(*events[5]->getData()), 2);
    EXPECT_EQ(patternOf(*queue), "CDE");
    // A read without timeout leaves no predicate registered.
    EXPECT_TRUE(queue->predicates.empty());

    Events rest;
    // Limit 0 takes every matching event: C, D and E.
    EXPECT_EQ(queue->readDataEvents(filterOf(), rest, 0, 0ms), 3u);
    EXPECT_TRUE(queue->queue.empty());
}

TEST(ReadDataEvents, TheLimitReachedInTheQueueEndsTheCallAtOnce) {
    auto const queue = makeQueue();
    queueOf(*queue, "ABCDE");
    Events events;
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue->readDataEvents(filterOf(), events, 2, 10s), 2u);
    // The limit is met from the queue alone, so the call returns long before its 10 s timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(patternOf(*queue), "CDE");
}

TEST(ReadDataEvents, DeliversEventsWithoutDataAndLeavesNonMatchingOnes) {
    auto const queue = makeQueue();
    long const now = orv::zeb::util::currentTimeMillis();
    queue->newData(sample(1), at(now), 1, now);  // Created
    queue->newData(sample(2), at(now), 1, now);  // Updated
    queue->newData(nullptr, 0.0, 0, now);        // Removed, no data
    Events events;
    // The Created sample 1 and the dataless Removed event match, so two are returned. The Updated
    // sample 2 does not match and stays queued.
    EXPECT_EQ(queue->readDataEvents(filterOf({InstanceEvent::Created, InstanceEvent::Removed}), events, 0, 0ms), 2u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]->getData(), nullptr);
    EXPECT_EQ(events[1]->getInstanceState(), InstanceState::NotAlive);
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{2}));
}

TEST(ReadDataEvents, AFilterWithAnInstanceTakesNothingOfThisPackage) {
    auto const queue = makeQueue();
    queueOf(*queue, "AB");
    auto filter = filterOf();
    // Float has no key, so a filter instance matches none of its samples.
    filter.instance = std::shared_ptr<FloatT>(sample(1));
    Events events;
    // Nothing matches, so the call waits its 20 ms and returns 0 with the queue untouched.
    EXPECT_EQ(queue->readDataEvents(filter, events, 0, 20ms), 0u);
    EXPECT_EQ(patternOf(*queue), "AB");
    EXPECT_TRUE(queue->predicates.empty());
}

TEST(ReadDataEvents, RefusesAFilterInstanceOfAnotherClassToTheCaller) {
    auto const queue = makeQueue();
    queueOf(*queue, "A");
    auto filter = filterOf();
    filter.instance = std::make_shared<ForeignFloat>();
    Events events;
    // The class mismatch throws to the caller rather than being waited out, and it leaves no
    // predicate behind.
    EXPECT_EQ(m2test::messageOf<orv::zeb::IllegalStateException>(
                  [&] { queue->readDataEvents(filter, events, 0, 10s); }),
              "data type for instance or value is incorrect. Not a Zeb supported type");
    EXPECT_TRUE(queue->predicates.empty());
    EXPECT_EQ(patternOf(*queue), "A");
}

// ---- poll, first pass ---------------------------------------------------------

struct Seen {
    std::vector<float> values;
    std::vector<Subscriber<FloatT>*> subscribers;
    std::vector<std::thread::id> threads;
};

Queue::EventCallback recorder(Seen& seen) {
    return [&seen](Subscriber<FloatT>& subscriber, DataEvent<FloatT> const& event) {
        // -1 stands for an event without data.
        seen.values.push_back(event.getData() ? valueOf(*event.getData()) : -1);
        seen.subscribers.push_back(&subscriber);
        seen.threads.push_back(std::this_thread::get_id());
    };
}

TEST(Poll, WithoutTimeoutRunsTheCallbacksOfTheQueuedEventsOnTheCallingThread) {
    auto const queue = makeQueue();
    queueOf(*queue, "ABC");
    Seen seen;
    // subscribe registers a callback that poll will run; it does not run the callback itself.
    auto const subscription = queue->subscribe(filterOf(), recorder(seen));
    EXPECT_EQ(patternOf(*queue), "ABC");  // subscribing delivers nothing
    // poll with no count and no timeout runs the callback for every queued event.
    EXPECT_EQ(queue->poll(0, 0ms), 3u);
    EXPECT_EQ(seen.values, (std::vector<float>{1, 2, 3}));
    // Each callback receives the queue itself as its subscriber.
    for (auto* s : seen.subscribers) EXPECT_EQ(s, static_cast<Subscriber<FloatT>*>(queue.get()));
    for (auto id : seen.threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_TRUE(queue->queue.empty());
    EXPECT_TRUE(queue->predicates.empty());
}

TEST(Poll, TheCountReachedInTheQueueEndsTheCallAtOnce) {
    auto const queue = makeQueue();
    queueOf(*queue, "ABCD");
    Seen seen;
    auto const subscription = queue->subscribe(filterOf(), recorder(seen));
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue->poll(2, 10s), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(patternOf(*queue), "CD");
}

TEST(Poll, EventsNoSubscriptionWantsStayQueued) {
    auto const queue = makeQueue();
    queueOf(*queue, "AB");
    // With no subscription nothing is taken.
    EXPECT_EQ(queue->poll(0, 0ms), 0u);
    Seen seen;
    auto const subscription = queue->subscribe(filterOf({InstanceEvent::Updated}), recorder(seen));
    // Only the Updated event B matches, so A, the Created event, stays queued.
    EXPECT_EQ(queue->poll(0, 0ms), 1u);
    EXPECT_EQ(seen.values, (std::vector<float>{2}));
    EXPECT_EQ(patternOf(*queue), "A");
}

TEST(Poll, CallbacksThatThrowOrAreEmptyCountAsRun) {
    auto const queue = makeQueue();
    queueOf(*queue, "ABC");
    auto const throwing = queue->subscribe(filterOf({InstanceEvent::Created}),
                                           [](Subscriber<FloatT>&, DataEvent<FloatT> const&) { throw 42; });
    auto const empty = queue->subscribe(filterOf({InstanceEvent::Updated}), Queue::EventCallback());
    // A throwing callback and an empty one both count as run, so all three events are counted and
    // removed.
    EXPECT_EQ(queue->poll(0, 0ms), 3u);
    EXPECT_TRUE(queue->queue.empty());
}

// ---- misuse ---------------------------------------------------------------------

TEST(Timeouts, ANegativeTimeoutIsAZebExceptionOfItsOwn) {
    auto const queue = makeQueue();
    Events events;
    // The two specific classes are caught first, so an exception's message is returned only when
    // it is neither IllegalStateException nor TimeoutException.
    auto const wrongClass = [](auto call) {
        try {
            call();
        } catch (orv::zeb::IllegalStateException const&) {
            return std::string("IllegalStateException");
        } catch (orv::zeb::TimeoutException const&) {
            return std::string("TimeoutException");
        } catch (orv::zeb::ZebException const& e) {
            return std::string(e.what());
        }
        return std::string("nothing");
    };
    EXPECT_EQ(wrongClass([&] { queue->readDataEvents(filterOf(), events, 0, -1ms); }),
              "negative timeout given to readDataEvents");
    EXPECT_EQ(wrongClass([&] { queue->poll(0, -1ms); }), "negative timeout given to poll");
}

struct Operation {
    std::string name;
    std::function<void(Queue&)> call;
};

void PrintTo(Operation const& o, std::ostream* os) { *os << o.name; }

std::vector<Operation> operationsOfASubscriber() {
    // The key is static, so the captureless lambdas below can refer to it.
    static Float key;
    // Every public operation is called once, including the negative-timeout forms, to show that
    // the closed check comes first.
    return {
        {"createDataEntity", [](Queue& q) { q.createDataEntity(); }},
        {"read", [](Queue& q) { q.read(0); }},
        {"readInstance", [](Queue& q) { q.readInstance(key); }},
        {"readInstanceInto",
         [](Queue& q) {
             Float target;
             q.readInstance(key, target);
         }},
        {"loanedRead", [](Queue& q) { q.loanedRead(); }},
        {"loanedReadInstance", [](Queue& q) { q.loanedReadInstance(key); }},
        {"readDataEvents",
         [](Queue& q) {
             Events events;
             q.readDataEvents(filterOf(), events, 1, 0ms);
         }},
        {"readDataEventsNegative",
         [](Queue& q) {
             Events events;
             q.readDataEvents(filterOf(), events, 1, -1ms);
         }},
        {"poll", [](Queue& q) { q.poll(1, 0ms); }},
        {"pollNegative", [](Queue& q) { q.poll(1, -1ms); }},
        {"subscribe", [](Queue& q) { q.subscribe(filterOf(), Queue::EventCallback()); }},
        {"subscribeAsyncListener", [](Queue& q) { q.subscribeAsync(filterOf(), Queue::EventCallback()); }},
        {"subscribeAsyncNotifier", [](Queue& q) { q.subscribeAsync(filterOf(), Queue::NotifierCallback()); }},
    };
}

class ClosedQueue : public ::testing::TestWithParam<Operation> {};

TEST_P(ClosedQueue, RefusesTheOperationAndKeepsItsEvents) {
    auto const queue = makeQueue();
    queueOf(*queue, "AB");
    queue->close();
    // The second close has no effect.
    queue->close();  // again: nothing happens
    // Every operation, negative timeouts included, gets the same closed message.
    EXPECT_EQ(m2test::messageOf<orv::zeb::IllegalStateException>([&] { GetParam().call(*queue); }),
              "Subscriber already closed");
    EXPECT_EQ(patternOf(*queue), "AB");
    EXPECT_TRUE(queue->predicates.empty());
    // The refused call left no predicate and no synchronous subscription behind.
    EXPECT_TRUE(queue->syncSubscriptions.empty());
}

INSTANTIATE_TEST_SUITE_P(Queue, ClosedQueue, ::testing::ValuesIn(operationsOfASubscriber()),
                         [](auto const& info) { return info.param.name; });

TEST(CreateDataEntity, MakesANewEmptySampleOfTheDataClassEachTime) {
    auto const queue = makeQueue();
    queueOf(*queue, "A");
    auto const first = queue->createDataEntity();
    auto const second = queue->createDataEntity();
    // Each call builds a separate object.
    ASSERT_NE(first, second);
    EXPECT_NE(dynamic_cast<Float*>(first.get()), nullptr);
    // A fresh entity holds the default value 0, and creating it leaves the queue as it was.
    EXPECT_EQ(valueOf(*first), 0);
    EXPECT_EQ(patternOf(*queue), "A");
}

}  // namespace
}  // namespace queuetest
