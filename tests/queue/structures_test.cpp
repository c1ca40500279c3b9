// The queue as Karvel instantiates it for every structure of the package,
// and all of its operations at once from many threads.

#include "support.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <m2Types/PackageLists.hpp>
#include <zeb/typeTraits.hpp>

namespace queuetest {
namespace {

// Turns each structure name in the M2TYPES_STRUCTS list into its generated type, giving one
// typed-test instantiation per structure. It is undefined right away so the name does not leak.
#define M2_DATA_CLASS(S) generated::opcua::m2Types::S
using DataClasses = ::testing::Types<M2TYPES_STRUCTS(M2_DATA_CLASS)>;
#undef M2_DATA_CLASS

struct StructureNames {
    // gtest's name generator for typed tests: each instantiation is named by the type-traits name
    // of the structure's Interface. The index argument is not used.
    template <class ST>
    static std::string GetName(int) {
        return orv::zeb::ZebTypeTraits<typename ST::Interface, true>::name;
    }
};

template <class ST>
class Structure : public ::testing::Test {
protected:
    using T = typename ST::Interface;
    using Facade = orv::zeb::ps::queue::QueuedSubscriber<T, ST>;
    using Store = orv::zeb::ps::queue::MapMrvSubscriber<T, ST>;

    // Current time, converted to the double timestamp that newData takes.
    static double now() { return orv::zeb::util::timestampToDouble(orv::zeb::util::currentTimeMillis()); }
};
TYPED_TEST_SUITE(Structure, DataClasses, StructureNames);

TYPED_TEST(Structure, TheQueueHandsBackTheVerySamplesHandedIn) {
    using ST = TypeParam;
    typename TestFixture::Facade facade(QoSList{});
    std::vector<ST*> handedIn;
    for (int i = 0; i < 3; ++i) {
        auto data = std::make_unique<ST>();
        handedIn.push_back(data.get());
        facade.newData(std::move(data), TestFixture::now(), 1);
    }
    // Samples come out in the order they were handed in: read(1) takes the first, loanedRead the
    // second, and readDataEvents the third. Each is compared by address, so no copy may be made.
    auto const read = facade.read(1);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read.front().get(), handedIn[0]);
    auto const loan = facade.loanedRead();
    ASSERT_NE(loan, nullptr);
    EXPECT_EQ(&loan->getData(), handedIn[1]);
    std::vector<std::shared_ptr<DataEvent<typename TestFixture::T>>> dataEvents;
    ASSERT_EQ(facade.readDataEvents({}, dataEvents, 0, 0ms), 1u);
    EXPECT_EQ(dataEvents.front()->getData().get(), handedIn[2]);

    ST key;
    ST target;
    EXPECT_FALSE(facade.readInstance(key, target));  // no key: no instance
    // The entity made must have the concrete structure type, not only the interface.
    EXPECT_NE(dynamic_cast<ST*>(facade.createDataEntity().get()), nullptr);
}

TYPED_TEST(Structure, TheStoreHandsBackTheVeryLastSample) {
    using ST = TypeParam;
    typename TestFixture::Store store;
    // Two samples go in, but only the most recent one comes back.
    store.newData(std::make_unique<ST>());
    auto last = std::make_unique<ST>();
    ST* const lastObject = last.get();
    store.newData(std::move(last));
    auto const samples = store.readMostRecent(0ms);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples.front().get(), lastObject);
}

// ---- churn ----------------------------------------------------------------------

/// Every sample is handed out exactly once, whoever takes it.
class Taken {
public:
    // Locked because every taker thread adds at once.
    void add(float value) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Values fed stay below 40000, far under 2^24, so the float holds them exactly and the
        // cast loses nothing.
        values_.push_back(static_cast<int>(value));
    }
    void add(DataEvent<FloatT> const& event) {
        // Events without a sample count as nothing taken.
        if (event.getData()) add(valueOf(*event.getData()));
    }
    // Sorted so it can be compared against 0..N-1: a sample taken twice or never shows as a
    // mismatch.
    std::vector<int> sorted() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::sort(values_.begin(), values_.end());
        return values_;
    }

private:
    std::mutex mutex_;
    std::vector<int> values_;
};

TEST(Churn, EverySampleIsTakenExactlyOnceWhileEveryOperationRunsAtOnce) {
    constexpr int producers = 2;
    constexpr int perProducer = 20000;
    auto const queue = makeQueue();
    Taken taken;
    std::atomic<bool> producing{true};
    std::atomic<int> notified{0};

    std::vector<std::thread> threads;
    auto const untilDone = [&](auto body) {
        // body is copied because the lambda passed in dies when untilDone returns. Each thread
        // repeats its body until the producers finish.
        threads.emplace_back([&, body] {
            while (producing.load()) body();
        });
    };
    untilDone([&] {
        for (auto const& s : queue->read(3)) taken.add(valueOf(*s));
    });
    untilDone([&] {
        if (auto const loan = queue->loanedRead()) taken.add(valueOf(loan->getData()));
    });
    untilDone([&] {
        Events events;
        queue->readDataEvents(filterOf(), events, 2, 2ms);
        for (auto const& e : events) taken.add(*e);
    });
    untilDone([&] {
        // A new synchronous subscription each round, destroyed at the end of the iteration, so
        // subscribing and unsubscribing overlap with everything else.
        auto const subscription =
            queue->subscribe(filterOf(), [&](Subscriber<FloatT>&, DataEvent<FloatT> const& e) { taken.add(e); });
        queue->poll(0, 3ms);
    });
    untilDone([&] {
        try {
            auto const listener = queue->subscribeAsync(
                filterOf(), [&](Subscriber<FloatT>&, DataEvent<FloatT> const& e) { taken.add(e); });
            std::this_thread::sleep_for(1ms);
        } catch (std::runtime_error const&) {
            // overlaps the synchronous subscription of the moment
        }
    });
    untilDone([&] {
        try {
            // Only counts notifications and takes no samples, so they stay for the other takers.
            auto const notifier = queue->subscribeAsync(filterOf(), [&](Subscriber<FloatT>&) { ++notified; });
            std::this_thread::sleep_for(1ms);
        } catch (std::runtime_error const&) {
            // overlaps the synchronous subscription of the moment
        }
    });

    std::vector<std::thread> producerThreads;
    for (int p = 0; p < producers; ++p)
        producerThreads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) {
                // Values do not overlap: producer 0 feeds 0..19999 and producer 1 feeds
                // 20000..39999.
                feed(*queue, static_cast<float>(p * perProducer + i));
                if (i % 64 == 0) std::this_thread::yield();  // let the takers in between
            }
        });
    for (auto& t : producerThreads) t.join();
    // Cleared only after every producer is joined, so the takers run for the whole feed.
    producing = false;
    for (auto& t : threads) t.join();
    // Takes whatever was still queued when the takers stopped.
    for (auto const& s : queue->read(0)) taken.add(valueOf(*s));

    std::vector<int> expected(producers * perProducer);
    for (int i = 0; i < producers * perProducer; ++i) expected[i] = i;
    EXPECT_EQ(taken.sorted(), expected);
    // Once every taker has ended, no subscription, predicate or waiter may be left behind.
    EXPECT_TRUE(queue->predicates.empty());
    EXPECT_TRUE(queue->syncSubscriptions.empty());
    EXPECT_TRUE(queue->waiters.empty());
}

TEST(Churn, CloseEndsEveryWaitWhileSamplesKeepComing) {
    auto const queue = makeQueue();
    auto const subscription = queue->subscribe(filterOf({InstanceEvent::Updated}),
                                               [](Subscriber<FloatT>&, DataEvent<FloatT> const&) {});
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        for (float v = 0; producing.load(); ++v) feed(*queue, v);
    });
    std::vector<std::future<std::size_t>> waits;
    for (int i = 0; i < 4; ++i) {
        // Waits without limit, so only the close can end the loop, through the exception.
        waits.push_back(std::async(std::launch::async, [&] {
            std::size_t total = 0;
            try {
                for (;;) {
                    Events events;
                    total += queue->readDataEvents(filterOf({InstanceEvent::Created}), events, 0,
                                                   std::chrono::milliseconds::max());
                }
            } catch (orv::zeb::IllegalStateException const&) {
            }
            return total;
        }));
        waits.push_back(std::async(std::launch::async, [&] {
            std::size_t total = 0;
            try {
                for (;;) total += queue->poll(0, std::chrono::milliseconds::max());
            } catch (orv::zeb::IllegalStateException const&) {
            }
            return total;
        }));
    }
    // Gives the waiters time to block before the close.
    std::this_thread::sleep_for(50ms);
    queue->close();
    // A waiter that the close did not wake fails here after 10s.
    for (auto& w : waits) ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    // The producer is stopped only after the close, so samples keep arriving while the waits end.
    producing = false;
    producer.join();
    EXPECT_TRUE(queue->predicates.empty());
    EXPECT_TRUE(queue->waiters.empty());
}

}  // namespace
}  // namespace queuetest
