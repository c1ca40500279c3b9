// The most-recent-value store: one sample per instance, handed out shared,
// after the reader's timeout or a close.

#include "support.hpp"

namespace queuetest {
namespace {

using Store = orv::zeb::ps::queue::MapMrvSubscriber<FloatT, Float>;
using KeyedStore = orv::zeb::ps::queue::MapMrvSubscriber<Keyed, KeyedImpl>;

// Tests for MapMrvSubscriber, which keeps the latest sample per instance. Samples go in through
// newData, and readMostRecent hands back the stored ones as shared pointers. A zero timeout
// answers at once. A positive timeout sleeps its whole length, or until close or destruction ends
// the wait, and returns whatever is stored at that moment. Float samples have no key, so one slot
// holds them all, while KeyedImpl samples get one slot per key. floatSample builds a Float with
// one value so each test can tell samples apart.
std::unique_ptr<Float> floatSample(float value) {
    auto result = std::make_unique<Float>();
    result->setValue0(value);
    return result;
}

TEST(MrvStore, NothingReceivedGivesAnEmptyResultAtOnce) {
    Store store;
    // With nothing stored and a zero timeout, the read returns an empty vector instead of waiting.
    EXPECT_TRUE(store.readMostRecent(0ms).empty());
}

TEST(MrvStore, KeepsOnlyTheLastSampleOfAStructureWithoutKeyItself) {
    Store store;
    // Float has no key, so each new sample replaces the one before and only the third survives.
    store.newData(floatSample(1));
    store.newData(floatSample(2));
    auto third = floatSample(3);
    // The raw pointer is taken before the move, because `third` is null afterwards; comparing it
    // shows the store hands back the very object it was given.
    Float* const thirdObject = third.get();
    store.newData(std::move(third));
    auto const samples = store.readMostRecent(0ms);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples.front().get(), thirdObject);
    EXPECT_EQ(store.readMostRecent(0ms).size(), 1u);  // reading removes nothing
}

TEST(MrvStore, KeepsOneSamplePerInstanceOfAKeyedStructure) {
    KeyedStore store;
    store.newData(std::make_unique<KeyedImpl>(1, 10));
    store.newData(std::make_unique<KeyedImpl>(2, 20));
    // Key 1 arrives twice, 10 then 11, and the second replaces the first while key 2 keeps 20,
    // giving {1:11, 2:20}.
    store.newData(std::make_unique<KeyedImpl>(1, 11));
    // Collecting into a map keyed by key makes the check independent of the order in which
    // instances are returned.
    std::map<int, int> values;
    for (auto const& s : store.readMostRecent(0ms)) values[s->key()] = s->value();
    EXPECT_EQ(values, (std::map<int, int>{{1, 11}, {2, 20}}));
}

TEST(MrvStore, AnEmptySampleIsIgnored) {
    Store store;
    store.newData(floatSample(1));
    // A null pointer is skipped rather than clearing the stored sample.
    store.newData(nullptr);
    ASSERT_EQ(store.readMostRecent(0ms).size(), 1u);
}

TEST(MrvStore, AReaderKeepsWhatItGotWhenANewerSampleReplacesIt) {
    Store store;
    store.newData(floatSample(1));
    // `before` holds shared pointers, so the replaced sample stays alive for this reader after the
    // store moves on to value 2.
    auto const before = store.readMostRecent(0ms);
    store.newData(floatSample(2));
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(valueOf(*before.front()), 1);
    EXPECT_EQ(valueOf(*store.readMostRecent(0ms).front()), 2);
}

TEST(MrvStore, WaitsItsTimeoutAndReturnsWhatArrivedMeanwhile) {
    Store store;
    store.newData(floatSample(1));
    auto const start = std::chrono::steady_clock::now();
    // The reader starts while value 1 is stored, but it returns only after its full 250 ms, by
    // which time value 2 has replaced it.
    auto reading = std::async(std::launch::async, [&] { return store.readMostRecent(250ms); });
    std::this_thread::sleep_for(50ms);
    store.newData(floatSample(2));  // not held up by the waiting reader
    auto const samples = reading.get();
    // Data arriving meanwhile does not shorten the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(valueOf(*samples.front()), 2);
}

TEST(MrvStore, NegativeTimeoutAndClosedAreRefused) {
    Store store;
    // A negative timeout on an open store raises a ZebException with its own message.
    EXPECT_EQ(m2test::messageOf<orv::zeb::ZebException>([&] { store.readMostRecent(-1ms); }),
              "negative timeout given to Mrv subscriber readMostRecent");
    // A second close is harmless.
    store.close();
    store.close();
    // Once closed, both 0 ms and -1 ms give the closed message, so the closed check comes before
    // the timeout check.
    for (auto timeout : {0ms, -1ms})
        EXPECT_EQ(m2test::messageOf<orv::zeb::IllegalStateException>([&] { store.readMostRecent(timeout); }),
                  "XoqMrvSubscriber already closed");
    store.newData(floatSample(5));  // still stored
    // readMostRecent now refuses, so the stored value is checked through the samples member
    // directly.
    EXPECT_EQ(valueOf(**store.samples.begin()), 5);
}

TEST(MrvStore, CloseEndsAWaitWithoutLimitWhichReturnsTheStoredSamples) {
    // A close that comes before the reader has begun refuses its read: on a
    // loaded machine the reader is given longer, until its read began first.
    for (auto head = 50ms;; head *= 2) {
        // Each attempt uses a fresh store, because a close cannot be undone.
        Store store;
        store.newData(floatSample(1));
        auto reading =
            std::async(std::launch::async, [&] { return store.readMostRecent(std::chrono::milliseconds::max()); });
        // The head start doubles each round, 50, 100, 200 ms and so on, until the reader's wait
        // has begun before the close.
        std::this_thread::sleep_for(head);
        store.close();
        // The 30 s bound keeps the test from hanging if close did not wake the reader.
        ASSERT_EQ(reading.wait_for(30s), std::future_status::ready);
        std::vector<std::shared_ptr<FloatT>> samples;
        try {
            samples = reading.get();
        } catch (orv::zeb::IllegalStateException const&) {
            ASSERT_LT(head, 30s) << "the reader never began before the close";
            continue;
        }
        ASSERT_EQ(samples.size(), 1u);
        EXPECT_EQ(valueOf(*samples.front()), 1);
        return;
    }
}

TEST(MrvStore, DestroyingItEndsTheWaitOfAReaderFirst) {
    auto store = std::make_unique<Store>();
    store->newData(floatSample(1));
    std::atomic<bool> entered{false};
    // The lambda captures the raw store pointer, so it never touches the unique_ptr that reset
    // clears on the main thread.
    auto reading = std::async(std::launch::async, [&, s = store.get()] {
        entered = true;
        return s->readMostRecent(std::chrono::milliseconds::max());
    });
    ASSERT_TRUE(m2test::eventually([&] { return entered.load(); }));
    std::this_thread::sleep_for(50ms);  // the reader is asleep in the store
    // The destructor must return within 5 s even though a reader with an unlimited timeout is
    // asleep inside.
    finishesWithin(5s, [&] { store.reset(); });
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    // The woken reader still receives the stored sample rather than an error.
    EXPECT_EQ(reading.get().size(), 1u);
}

}  // namespace
}  // namespace queuetest
