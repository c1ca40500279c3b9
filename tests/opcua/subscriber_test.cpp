// Subscribing through the whole road: WexFactory, the middleware instance,
// the mapping library's factories, and the package's OPC UA server, whose
// values change from the server side.

#include "subscriber_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <log_capture.hpp>
#include <m2Types/PackageLists.hpp>
#include <watchdog.hpp>
#include <zeb/exceptions.hpp>
#include <zeb/opcua/OpcUaZeb.hpp>
#include <zeb/ps/queue/QueuedSubscriberImpl.hpp>
#include <zeb/qos.hpp>
#include <zeb/util.hpp>

namespace {

using namespace std::chrono_literals;
using orv::zeb::ps::InstanceEvent;
using orv::zeb::ps::InstanceState;
using namespace m2test;

#define M2_GENERATED(S) generated::opcua::m2Types::S
using AllStructures = ::testing::Types<M2TYPES_STRUCTS(M2_GENERATED)>;
#undef M2_GENERATED

template <class ST>
class SubscribeEvery : public ::testing::Test, protected Subscribing {};
TYPED_TEST_SUITE(SubscribeEvery, AllStructures);

// Every structure, both kinds of subscriber, both ways of acquisition: a
// value written on the server arrives with its source time stamp.
TYPED_TEST(SubscribeEvery, StructureReceivesAServerSideWriteWithItsTimestamp) {
    using T = typename TypeParam::Interface;
    Watchdog watchdog(60s, "subscribing to every structure");
    std::string const name = structureName<T>();
    std::string const uri = this->uriOf(name);
    auto queuedMonitored = this->factory.template getSubscriber<T>(uri, {}, monitored());
    auto queuedPolled = this->factory.template getSubscriber<T>(uri, {}, polled());
    auto mrvMonitored = this->factory.template getMrvSubscriber<T>(uri, {}, monitored());
    auto mrvPolled = this->factory.template getMrvSubscriber<T>(uri, {}, polled());
    ASSERT_TRUE(queuedMonitored && queuedPolled && mrvMonitored && mrvPolled);

    // The initial value comes first, so the write below is a change.
    ASSERT_EQ(eventsOf(*queuedMonitored, 1, 10s).size(), 1u);
    ASSERT_EQ(eventsOf(*queuedPolled, 1, 10s).size(), 1u);

    auto const value = valueFor<TypeParam>(name, 3);
    this->template serverWrite<TypeParam>(name, value);
    double const stamped = this->serverTimestamp(name);

    for (auto* subscriber : {queuedMonitored.get(), queuedPolled.get()}) {
        Events<T> before;
        auto const event = awaitValue<TypeParam>(*subscriber, value, &before);
        ASSERT_NE(event, nullptr) << "the written value did not arrive";
        EXPECT_EQ(event->getInstanceState(), InstanceState::Alive);
        // Updated, unless a read that took too long (a loaded machine) has
        // reported the instance gone in between.
        bool const lost = std::any_of(before.begin(), before.end(), [](auto const& e) {
            return e->getInstanceEvent() == InstanceEvent::Removed;
        });
        EXPECT_EQ(event->getInstanceEvent(), lost ? InstanceEvent::Created : InstanceEvent::Updated);
        EXPECT_NEAR(event->getSourceTimestamp(), stamped, 1e-6);
    }
    EXPECT_TRUE(storeHolds<TypeParam>(*mrvMonitored, value));
    EXPECT_TRUE(storeHolds<TypeParam>(*mrvPolled, value));
}

// ---- through a server restart ---------------------------------------------

struct Mode {
    char const* name;
    bool poll;
};
void PrintTo(Mode const& m, std::ostream* out) { *out << m.name; }

class Restart : public ::testing::TestWithParam<Mode>, protected Subscribing {
protected:
    using T = m2Types::M2FloatValue0;
    using ST = generated::opcua::m2Types::M2FloatValue0;
    orv::zeb::Zeb::Properties properties() const { return GetParam().poll ? polled() : monitored(); }
    std::string const uri = uriOf("M2FloatValue0");
};

TEST_P(Restart, TheQueueGetsOneRemovalThenCreatedWithTheFreshValue) {
    Watchdog watchdog(60s, "restart");
    LogCapture quiet("wex.zeb.opcua.subscriber", log4cplus::TRACE_LOG_LEVEL, false);
    auto subscriber = factory.getSubscriber<T>(uri, {}, properties());
    ASSERT_NE(awaitValue<ST>(*subscriber, 0.0f), nullptr);
    serverWrite<ST>("M2FloatValue0", 1.5f);
    ASSERT_NE(awaitValue<ST>(*subscriber, 1.5f), nullptr);

    server.stop();
    auto removal = eventsOf(*subscriber, 1, 10s);
    ASSERT_EQ(removal.size(), 1u);
    EXPECT_EQ(removal[0]->getInstanceEvent(), InstanceEvent::Removed);
    EXPECT_EQ(removal[0]->getInstanceState(), InstanceState::NotAlive);
    EXPECT_FALSE(removal[0]->hasValidData());
    std::this_thread::sleep_for(300ms);  // a lasting outage adds nothing
    EXPECT_TRUE(eventsOf(*subscriber, 0, 0ms).empty());

    server.start();
    serverWrite<ST>("M2FloatValue0", 2.5f);
    Events<T> before;
    auto const fresh = awaitValue<ST>(*subscriber, 2.5f, &before, 15s);
    ASSERT_NE(fresh, nullptr) << "nothing arrived after the restart";
    auto const first = before.empty() ? fresh : before.front();
    EXPECT_EQ(first->getInstanceEvent(), InstanceEvent::Created);
    for (auto const& e : before) EXPECT_NE(e->getInstanceEvent(), InstanceEvent::Removed);
}

TEST_P(Restart, TheMostRecentValueSubscriberGetsTheNewValue) {
    Watchdog watchdog(60s, "restart");
    LogCapture quiet("wex.zeb.opcua.subscriber", log4cplus::TRACE_LOG_LEVEL, false);
    auto subscriber = factory.getMrvSubscriber<T>(uri, {}, properties());
    serverWrite<ST>("M2FloatValue0", 1.5f);
    ASSERT_TRUE(storeHolds<ST>(*subscriber, 1.5f));
    server.stop();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(storeHolds<ST>(*subscriber, 1.5f, 0ms)) << "a lost connection keeps the stored value";
    server.start();
    serverWrite<ST>("M2FloatValue0", 2.5f);
    EXPECT_TRUE(storeHolds<ST>(*subscriber, 2.5f, 15s));
}

// A sample published while the server is down, stamped then, waits for the
// connection and is written first once the server is back; the restarted
// server's own value is stamped at its start, later than the sample. Every
// subscriber gets the sample: a poll never sends the server a read kept
// from before (it would go out ahead of the write, and its newer stamp
// would then hold the sample back from a poller for good).
TEST_P(Restart, ASampleStampedWhileTheServerIsDownReachesEverySubscriber) {
    Watchdog watchdog(90s, "restart");
    LogCapture quiet("wex.zeb.opcua.subscriber", log4cplus::TRACE_LOG_LEVEL, false);
    auto queued = factory.getSubscriber<T>(uri, {}, properties());
    auto store = factory.getMrvSubscriber<T>(uri, {}, properties());
    auto publisher = factory.getPublisher<T>(uri, {}, {});
    ASSERT_NE(awaitValue<ST>(*queued, 0.0f), nullptr);
    ASSERT_TRUE(storeHolds<ST>(*store, 0.0f));

    server.stop();
    auto const removal = eventsOf(*queued, 1, 10s);
    ASSERT_EQ(removal.size(), 1u);
    ASSERT_EQ(removal[0]->getInstanceEvent(), InstanceEvent::Removed);
    // Polls come and go meanwhile, a read of each sent before the sample.
    std::this_thread::sleep_for(300ms);
    auto sample = publisher->createDataEntity();
    sample->setValue0(7.5f);
    double const stamped = static_cast<double>(orv::zeb::util::currentTimeMillis()) / 1000.0;
    publisher->publish(stamped, *sample, 0ms);  // waits for the connection in the transport
    server.start();

    auto const arrived = awaitValue<ST>(*queued, 7.5f, nullptr, 30s);
    ASSERT_NE(arrived, nullptr) << "the sample never reached the queued subscriber";
    EXPECT_NEAR(arrived->getSourceTimestamp(), stamped, 1e-3);
    EXPECT_TRUE(storeHolds<ST>(*store, 7.5f, 30s)) << "the sample never reached the most-recent-value subscriber";
}

INSTANTIATE_TEST_SUITE_P(Modes, Restart, ::testing::Values(Mode{"monitored", false}, Mode{"polled", true}),
                         [](auto const& info) { return std::string(info.param.name); });

// ---- close and delete -------------------------------------------------------

class Closing : public ::testing::TestWithParam<Mode>, protected Subscribing {
protected:
    using T = m2Types::M2FloatValue0;
    using ST = generated::opcua::m2Types::M2FloatValue0;
    orv::zeb::Zeb::Properties properties() const { return GetParam().poll ? polled("5") : monitored(); }
    std::string const uri = uriOf("M2FloatValue0");

    // Writes from the server side until stopped.
    void streamValues() {
        writer = std::thread([this] {
            float v = 10.0f;
            while (!stopWriting) {
                serverWrite<ST>("M2FloatValue0", v += 1.0f);
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    void TearDown() override {
        stopWriting = true;
        if (writer.joinable()) writer.join();
    }

    std::atomic<bool> stopWriting{false};
    std::thread writer;
};

TEST_P(Closing, ASecondCloseIsRefusedWithTheUriAndLogged) {
    LogCapture internal("wex.zeb.opcua.internal");
    auto queued = factory.getSubscriber<T>(uri, {}, properties());
    auto mrv = factory.getMrvSubscriber<T>(uri, {}, properties());
    queued->close();
    mrv->close();
    EXPECT_EQ(messageOf<orv::zeb::IllegalStateException>([&] { queued->close(); }), "Entity closed. Uri:" + uri);
    EXPECT_EQ(messageOf<orv::zeb::IllegalStateException>([&] { mrv->close(); }), "Entity closed. Uri:" + uri);
    EXPECT_EQ(internal.messages(log4cplus::ERROR_LOG_LEVEL).size(), 2u);
    EXPECT_EQ(messageOf<orv::zeb::IllegalStateException>([&] { queued->read(1); }), "Subscriber already closed");
    EXPECT_EQ(messageOf<orv::zeb::IllegalStateException>([&] { mrv->readMostRecent(0ms); }),
              "XoqMrvSubscriber already closed");
}

TEST_P(Closing, TwoClosesAtOnceOneWinsTheOtherIsRefused) {
    LogCapture internal("wex.zeb.opcua.internal", log4cplus::TRACE_LOG_LEVEL, false);
    for (int round = 0; round < 20; ++round) {
        auto queued = factory.getSubscriber<T>(uri, {}, properties());
        std::atomic<int> refused{0};
        auto closer = [&] {
            try {
                queued->close();
            } catch (orv::zeb::IllegalStateException const& e) {
                EXPECT_EQ(std::string(e.what()), "Entity closed. Uri:" + uri);
                ++refused;
            }
        };
        std::thread a(closer), b(closer);
        a.join();
        b.join();
        EXPECT_EQ(refused.load(), 1);
    }
}

TEST_P(Closing, NothingArrivesAfterCloseHasReturned) {
    Watchdog watchdog(30s, "close while streaming");
    streamValues();
    auto queued = factory.getSubscriber<T>(uri, {}, properties());
    auto mrv = factory.getMrvSubscriber<T>(uri, {}, properties());
    std::atomic<int> delivered{0};
    auto subscription = queued->subscribeAsync(orv::zeb::ps::DataEventFilter<T>(),
                                               [&](orv::zeb::ps::Subscriber<T>&, orv::zeb::ps::DataEvent<T> const&) {
                                                   ++delivered;
                                               });
    ASSERT_TRUE(eventually([&] { return delivered.load() > 3; }));
    ASSERT_TRUE(eventually([&] { return !mrv->readMostRecent(0ms).empty(); }));
    queued->close();
    mrv->close();
    int const atClose = delivered.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(delivered.load(), atClose);
}

TEST_P(Closing, DeletingWhileValuesStreamStopsEverything) {
    Watchdog watchdog(30s, "delete while streaming");
    streamValues();
    for (int round = 0; round < 10; ++round) {
        auto queued = factory.getSubscriber<T>(uri, {}, properties());
        auto mrv = factory.getMrvSubscriber<T>(uri, {}, properties());
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
        if (round % 2) queued->close();
        queued.reset();
        mrv.reset();
    }
}

// A subscription handle keeps the queue; the subscriber may go first.
TEST_P(Closing, AHandleOutlivesItsDeletedSubscriber) {
    streamValues();
    auto queued = factory.getSubscriber<T>(uri, {}, properties());
    auto subscription = queued->subscribeAsync(orv::zeb::ps::DataEventFilter<T>(),
                                               [](orv::zeb::ps::Subscriber<T>&, orv::zeb::ps::DataEvent<T> const&) {});
    std::this_thread::sleep_for(50ms);
    queued.reset();
    std::this_thread::sleep_for(50ms);
    subscription->close();
    subscription.reset();
}

// Closing or deleting from the subscriber's own callbacks neither crashes
// nor hangs: from an asynchronous listener, from a notifier, and from a
// synchronous callback inside poll.
TEST_P(Closing, FromItsOwnCallbacks) {
    Watchdog watchdog(60s, "closing from callbacks");
    streamValues();
    using Sub = orv::zeb::ps::Subscriber<T>;
    for (bool remove : {false, true}) {
        {  // listener
            std::unique_ptr<Sub> queued = factory.getSubscriber<T>(uri, {}, properties());
            std::atomic<bool> done{false};
            Sub* self = queued.get();
            auto subscription = queued->subscribeAsync(orv::zeb::ps::DataEventFilter<T>(),
                                                       [&](Sub&, orv::zeb::ps::DataEvent<T> const&) {
                                                           if (done.exchange(true)) return;
                                                           if (remove)
                                                               queued.reset();
                                                           else
                                                               self->close();
                                                       });
            ASSERT_TRUE(eventually([&] { return done.load(); }));
            std::this_thread::sleep_for(30ms);
        }
        {  // notifier
            std::unique_ptr<Sub> queued = factory.getSubscriber<T>(uri, {}, properties());
            std::atomic<bool> done{false};
            Sub* self = queued.get();
            auto subscription = queued->subscribeAsync(orv::zeb::ps::DataEventFilter<T>(), [&](Sub&) {
                if (done.exchange(true)) return;
                if (remove)
                    queued.reset();
                else
                    self->close();
            });
            ASSERT_TRUE(eventually([&] { return done.load(); }));
            std::this_thread::sleep_for(30ms);
        }
        {  // synchronous callback inside poll
            std::unique_ptr<Sub> queued = factory.getSubscriber<T>(uri, {}, properties());
            bool done = false;
            Sub* self = queued.get();
            auto subscription = queued->subscribe(orv::zeb::ps::DataEventFilter<T>(),
                                                  [&](Sub&, orv::zeb::ps::DataEvent<T> const&) {
                                                      if (done) return;
                                                      done = true;
                                                      self->close();
                                                  });
            auto const until = std::chrono::steady_clock::now() + 10s;
            while (!done && std::chrono::steady_clock::now() < until) {
                try {
                    queued->poll(1, 50ms);
                } catch (orv::zeb::IllegalStateException const&) {
                    break;
                }
            }
            EXPECT_TRUE(done);
            if (remove) queued.reset();
            std::this_thread::sleep_for(30ms);
        }
    }
}

// The subscriber a listener is given is the queue behind the script's
// subscriber. Closed through it from the listener, no further call starts,
// and the reads or monitored values stop filling the closed queue.
TEST_P(Closing, FromItsListenerThroughTheGivenSubscriberNothingArrivesAfter) {
    Watchdog watchdog(60s, "closing from the listener");
    using Queue = orv::zeb::ps::queue::detail::QueuedSubscriberImpl<T, ST>;
    streamValues();
    auto queued = factory.getSubscriber<T>(uri, {}, properties());
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    std::shared_ptr<Queue> queue;
    // Closed on the thread that delivers, the only one that hands the queue
    // samples, not in the scan of the subscribe call.
    auto const subscribing = std::this_thread::get_id();
    auto subscription = queued->subscribeAsync(
        orv::zeb::ps::DataEventFilter<T>(),
        [&](orv::zeb::ps::Subscriber<T>& given, orv::zeb::ps::DataEvent<T> const&) {
            if (closed.load()) {
                ++late;
                return;
            }
            if (std::this_thread::get_id() == subscribing) return;
            queue = std::dynamic_pointer_cast<Queue>(
                dynamic_cast<std::enable_shared_from_this<orv::zeb::ps::Subscriber<T>>&>(given).shared_from_this());
            given.close();
            closed = true;
        });
    ASSERT_TRUE(eventually([&] { return closed.load(); }));
    ASSERT_NE(queue, nullptr);
    auto const held = [&] {
        std::lock_guard<std::mutex> lock(queue->dataMutex);
        return queue->queue.size();
    };
    std::size_t const atClose = held();
    std::this_thread::sleep_for(300ms);  // values go on changing on the server
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(held(), atClose);
    EXPECT_EQ(messageOf<orv::zeb::IllegalStateException>([&] { queued->read(0); }), "Subscriber already closed");
    queued->close();  // the subscriber itself is still open
}

// The same subscriber closed from another thread while its listener is in a
// call: close returns once that call has ended, and no call starts after.
TEST_P(Closing, FromAnotherThreadThroughTheGivenSubscriberWaitsForTheCallUnderWay) {
    Watchdog watchdog(60s, "closing during a delivery");
    using Sub = orv::zeb::ps::Subscriber<T>;
    streamValues();
    auto queued = factory.getSubscriber<T>(uri, {}, properties());
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::mutex keptMutex;
    std::shared_ptr<Sub> kept;
    auto subscription =
        queued->subscribeAsync(orv::zeb::ps::DataEventFilter<T>(), [&](Sub& given, orv::zeb::ps::DataEvent<T> const&) {
            ++started;
            {
                std::lock_guard<std::mutex> lock(keptMutex);
                if (!kept) kept = dynamic_cast<std::enable_shared_from_this<Sub>&>(given).shared_from_this();
            }
            std::this_thread::sleep_for(100ms);
            ++finished;
        });
    ASSERT_TRUE(eventually([&] { return finished.load() > 0 && started.load() != finished.load(); }));
    std::shared_ptr<Sub> given;
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        given = kept;
    }
    given->close();
    int const startedAtReturn = started.load();
    EXPECT_EQ(finished.load(), startedAtReturn);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(started.load(), startedAtReturn);
}

INSTANTIATE_TEST_SUITE_P(Modes, Closing, ::testing::Values(Mode{"monitored", false}, Mode{"polled", true}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
