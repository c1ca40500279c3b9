// Publishing through the whole road: the middleware instance of the URI's
// scheme loads the mapping library and calls its Publisher factory; the
// samples are written to the package's OPC UA server.

#include <generated/M2OpcUaImpl.hpp>
#include <zeb/opcua/detail/ps/publisher.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <type_traits>

#include <expect.hpp>
#include <log_capture.hpp>
#include <m2Types/PackageLists.hpp>
#include <m2server/PackageServer.hpp>
#include <m2server/PackageTable.hpp>
#include <watchdog.hpp>
#include <zeb/exceptions.hpp>
#include <zeb/typeTraits.hpp>
#include <zeb/zeb.hpp>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orv::zeb::IllegalStateException;
using orv::zeb::TimeoutException;

using m2test::eventually;
using m2test::messageOf;

// Scans the package table's variables for the first whose name equals structure and returns its
// array size; an unknown name throws std::out_of_range carrying that name.
std::uint32_t packageSize(std::string const& structure) {
    for (auto const& v : m2server::packageTable().variables)
        if (structure == v.name) return v.arraySize;
    throw std::out_of_range(structure);
}

// A value of the package's shape that differs from the initial one.
template <class ST>
auto sampleFor(std::string const& structure) {
    using V = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<ST const&>().getValue0())>>;
    // Looked up for every branch, scalar ones included, so a structure missing from the table
    // throws here before any value is built.
    std::uint32_t const n = packageSize(structure);
    // The branch is picked by getValue0's return type with reference and const stripped, so an
    // accessor returning a const reference still selects the plain type.
    if constexpr (std::is_same_v<V, std::string>) {
        return V("published");
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        V strings;
        // Builds one string per array element, numbered from zero: with n = 3 the value is "s0",
        // "s1", "s2".
        for (std::uint32_t i = 0; i < n; ++i) strings.push_back("s" + std::to_string(i));
        return strings;
    } else if constexpr (std::is_same_v<V, bool>) {
        return true;
    } else if constexpr (std::is_arithmetic_v<V>) {
        // A scalar number gets the largest value of its own type, so no narrowing happens when it
        // is passed to setValue0.
        return std::numeric_limits<V>::max();
    } else {
        using E = std::remove_const_t<typename V::value_type>;
        std::vector<E> elements(n);
        // Elements count from one, converted to E: with n = 3 the value is {1, 2, 3}. The result
        // depends only on the structure, so two calls compare equal.
        for (std::uint32_t i = 0; i < n; ++i) elements[i] = static_cast<E>(i + 1);
        // Building through an iterator range lets any container with a (begin, end) constructor be
        // produced from the vector.
        return V(elements.begin(), elements.end());
    }
}

// Mixin for the fixtures below. It owns the package server and a factory. Members are destroyed in
// reverse order, so the factory and whatever it holds go before the server.
class Publishing {
protected:
    template <class T>
    std::unique_ptr<orv::zeb::ps::Publisher<T>> publisherFor(std::string const& uri) {
        return factory.getPublisher<T>(uri, {}, {});
    }
    // For node "M2FloatValue0" this gives the server's endpoint followed by
    // "#ns=1;s=M2FloatValue0".
    std::string uriOf(std::string const& node) const { return server.endpoint() + "#ns=1;s=" + node; }

    // The server's value of a node, read back through a data class.
    template <class ST>
    auto serverValue(std::string const& node) {
        // Reads the node's current data value from the server and decodes it through a fresh data
        // class. The comparison then uses the same conversion the publisher used to encode.
        auto value = server.read(node);
        ST target;
        target.setOpcUaDataValues(value.get());
        return target.getValue0();
    }

    m2server::PackageServer server;
    orv::zeb::WexFactory factory;
};

// Applies the package's structure list macro to this one, so each structure name becomes its
// generated data class in the typed suite's type list. The helper macro is removed right after.
#define M2_GENERATED(S) generated::opcua::m2Types::S
using AllStructures = ::testing::Types<M2TYPES_STRUCTS(M2_GENERATED)>;
#undef M2_GENERATED

template <class ST>
class PublishEvery : public ::testing::Test, protected Publishing {};
// Each generated structure runs the typed test once.
TYPED_TEST_SUITE(PublishEvery, AllStructures);

TYPED_TEST(PublishEvery, StructureAndTheServerHoldsTheValue) {
    using T = typename TypeParam::Interface;
    // Advances the trait's name pointer by the length of "m2Types_", leaving the bare structure
    // name that is both the node and the package table key.
    std::string const name = orv::zeb::ZebTypeTraits<T, true>::name + std::strlen("m2Types_");
    auto publisher = this->template publisherFor<T>(this->uriOf(name));
    ASSERT_NE(publisher, nullptr);
    auto sample = publisher->createDataEntity();
    // The factory's entity must be the generated data class itself, or setValue0 would not feed
    // what the publisher encodes.
    ASSERT_NE(dynamic_cast<TypeParam*>(sample.get()), nullptr);
    sample->setValue0(sampleFor<TypeParam>(name));
    publisher->publish(*sample, 5s);
    // sampleFor is deterministic, so a second call gives the expected value without keeping the
    // first.
    EXPECT_EQ(this->template serverValue<TypeParam>(name), sampleFor<TypeParam>(name));
}

// Fixture around one publisher for the float node M2FloatValue0, with a sample made by that
// publisher.
class Publisher : public ::testing::Test, protected Publishing {
protected:
    using T = m2Types::M2FloatValue0;
    using ST = generated::opcua::m2Types::M2FloatValue0;

    // Runs after construction, when uri has already been initialised from the base's server.
    void SetUp() override {
        publisher = publisherFor<T>(uri);
        sample = publisher->createDataEntity();
    }
    float serverFloat() { return serverValue<ST>("M2FloatValue0"); }
    // Sets the shared sample's value and publishes it with the given timeout. Timeouts and
    // failures propagate to the test.
    void publish(float v, std::chrono::milliseconds timeout) {
        sample->setValue0(v);
        publisher->publish(*sample, timeout);
    }

    // Initialised after the base class is constructed, so server.endpoint() is available here.
    std::string const uri = uriOf("M2FloatValue0");
    std::unique_ptr<orv::zeb::ps::Publisher<T>> publisher;
    std::shared_ptr<T> sample;
};

// Each case's dateTime is the 0.0 case's count plus the seconds in 100 ns units: 1.5 s adds
// 15000000, -0.5 s takes away 5000000.
TEST_F(Publisher, ASourceTimestampAndItsPicosecondsArrive) {
    struct Case {
        double seconds;
        UA_DateTime dateTime;
        UA_UInt16 picoseconds;
    };
    // Fractions below one 100 ns unit go to the picoseconds field, counted in 10 ps: 5e-8 s is 50
    // ns, giving 5000, and 7.5e-8 s gives 7500. 1700000000.25 s adds exactly 17000000002500000
    // units with no remainder.
    for (auto const& c : {Case{0.0, 116444736000000000LL, 0}, Case{1.5, 116444736015000000LL, 0},
                          Case{-0.5, 116444735995000000LL, 0}, Case{5e-8, 116444736000000000LL, 5000},
                          Case{7.5e-8, 116444736000000000LL, 7500},
                          Case{1700000000.25, 116444736000000000LL + 17000000002500000LL, 0}}) {
        sample->setValue0(1.0f);
        publisher->publish(c.seconds, *sample, 5s);
        auto const value = server.read("M2FloatValue0");
        EXPECT_TRUE(value->hasSourceTimestamp) << c.seconds;
        EXPECT_EQ(value->sourceTimestamp, c.dateTime) << c.seconds;
        // A value without source picoseconds counts as zero, so the whole-unit cases pass either
        // way.
        EXPECT_EQ(value->hasSourcePicoseconds ? value->sourcePicoseconds : 0, c.picoseconds) << c.seconds;
    }
}

// The sample holds 4.0 during the refusals, so any write that slipped through would show on the
// server instead of the 3.0 published first.
TEST_F(Publisher, ATimestampThatIsNotFiniteIsRefusedBeforeAnythingIsWritten) {
    publish(3.0f, 5s);
    sample->setValue0(4.0f);
    // 1e300 is finite but far outside what a 64-bit count of 100 ns units can hold, so it is
    // refused along with NaN and both infinities.
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       1e300}) {
        EXPECT_THROW(publisher->publish(bad, *sample, 5s), std::invalid_argument);
        // The zero timeout, which does not wait for a reply, must refuse before sending just as
        // the waiting form does.
        EXPECT_THROW(publisher->publish(bad, *sample, 0ms), std::invalid_argument);
    }
    // Leaves time for a stray write to land before the server's value is checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(serverFloat(), 3.0f);
}

// With replies withheld, a waiting publish could only return by timing out. The 2 s bound shows
// this one never waited, and the value landing once replies resume shows the write was sent.
TEST_F(Publisher, ATimeoutOfZeroReturnsAtOnceAndTheWriteStillGoesOut) {
    server.withholdReplies(true);
    auto const start = Clock::now();
    publish(5.0f, 0ms);
    EXPECT_LT(Clock::now() - start, 2s) << "did not wait for the reply";
    server.withholdReplies(false);
    EXPECT_TRUE(eventually([&] { return serverFloat() == 5.0f; }));
}

TEST_F(Publisher, AWithheldReplyIsATimeoutAndTheNextPublishSucceeds) {
    server.withholdReplies(true);
    auto const start = Clock::now();
    // A 300 ms wait ends in the timeout exception no sooner than 300 ms. An already negative
    // timeout times out as well.
    EXPECT_EQ(messageOf<TimeoutException>([&] { publish(6.0f, 300ms); }), "timeout when publishing");
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(messageOf<TimeoutException>([&] { publish(6.0f, -5ms); }), "timeout when publishing");
    server.withholdReplies(false);
    // After two timeouts the same publisher still writes and gets its reply.
    publish(7.0f, 5s);
    EXPECT_EQ(serverFloat(), 7.0f);
}

TEST_F(Publisher, AnEnormousTimeoutMeansNoLimit) {
    // The largest millisecond count must not overflow into a past deadline. The publish waits for
    // the reply and succeeds.
    publish(8.0f, std::chrono::milliseconds::max());
    EXPECT_EQ(serverFloat(), 8.0f);
}

TEST_F(Publisher, ANegativeTimeoutStillSubmitsTheWrite) {
    server.withholdReplies(true);
    // The negative timeout throws without waiting, yet the write has already been sent and lands
    // once replies resume.
    EXPECT_THROW(publish(9.0f, -1ms), TimeoutException);
    server.withholdReplies(false);
    EXPECT_TRUE(eventually([&] { return serverFloat() == 9.0f; }));
}

struct Rejection {
    char const* node;
    // More than one status is listed where the server may answer either.
    std::vector<std::string> statuses;  // what the server may answer
};

// Lets gtest print a parameter as its node and accepted statuses.
void PrintTo(Rejection const& r, std::ostream* os) {
    *os << r.node << " answers";
    for (auto const& status : r.statuses) *os << ' ' << status;
}

class RejectedWrite : public ::testing::TestWithParam<Rejection>, protected Publishing {
protected:
    // Adds two float-incompatible targets. ReadOnly is a float added with false as the last
    // argument. WrongType holds a string, so a float write mismatches. NoSuchNode is never added.
    void SetUp() override {
        float value = 0;
        UA_Variant variant;
        UA_Variant_setScalar(&variant, &value, &UA_TYPES[UA_TYPES_FLOAT]);
        server.addVariable("ReadOnly", variant, false);
        UA_String text = UA_STRING(const_cast<char*>("text"));
        UA_Variant_setScalar(&variant, &text, &UA_TYPES[UA_TYPES_STRING]);
        server.addVariable("WrongType", variant, true);
    }
    // The message starts with the identity and ends with the URI.
    void expectRejection(std::string const& message, std::string const& uri) {
        // The expected message is the head, the status name, then " Uri:" and the URI. For
        // ReadOnly the middle could be "BadNotWritable".
        std::string const node = std::string("ns=1;s=") + GetParam().node;
        std::string const head = "OpcUaPublisher for nodes " + node + ": failed to write to node " + node + ": ";
        // rfind at position 0 only matches at the start, which makes it a prefix test.
        ASSERT_EQ(message.rfind(head, 0), 0u) << message;
        std::string const tail = " Uri:" + uri;
        // Requires at least one character between head and tail, so the substr arithmetic below
        // cannot go negative.
        ASSERT_GT(message.size(), head.size() + tail.size()) << message;
        EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
        std::string const status = message.substr(head.size(), message.size() - head.size() - tail.size());
        EXPECT_NE(std::find(GetParam().statuses.begin(), GetParam().statuses.end(), status), GetParam().statuses.end())
            << status;
    }
};

// With a timeout the server's rejection comes back to the caller as an exception.
TEST_P(RejectedWrite, WithATimeoutIsReportedToTheCaller) {
    auto const uri = uriOf(GetParam().node);
    auto publisher = publisherFor<m2Types::M2FloatValue0>(uri);
    auto sample = publisher->createDataEntity();
    expectRejection(messageOf<std::runtime_error>([&] { publisher->publish(*sample, 5s); }), uri);
}

// With a zero timeout the publish returns before the reply. The rejection must then be logged
// exactly once at error level on the publisher's logger.
TEST_P(RejectedWrite, WithoutATimeoutIsLoggedWhereTheReplyArrives) {
    m2test::LogCapture log("wex.zeb.opcua.publisher");
    auto const uri = uriOf(GetParam().node);
    auto publisher = publisherFor<m2Types::M2FloatValue0>(uri);
    auto sample = publisher->createDataEntity();
    publisher->publish(*sample, 0ms);
    ASSERT_TRUE(eventually([&] { return !log.messages(log4cplus::ERROR_LOG_LEVEL).empty(); }));
    auto const errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_EQ(errors.size(), 1u);
    expectRejection(errors[0], uri);
}

// The node name doubles as each instantiation's test name.
INSTANTIATE_TEST_SUITE_P(Nodes, RejectedWrite,
                         ::testing::Values(Rejection{"ReadOnly", {"BadNotWritable", "BadUserAccessDenied"}},
                                           Rejection{"WrongType", {"BadTypeMismatch"}},
                                           Rejection{"NoSuchNode", {"BadNodeIdUnknown"}}),
                         [](auto const& info) { return std::string(info.param.node); });

// A second close must add no error record. The expected two come from the two refused calls.
TEST_F(Publisher, AClosedPublisherRefusesButStillNamesItsMiddleware) {
    m2test::LogCapture log("wex.zeb.opcua.internal");
    auto const zeb = publisher->getZeb();
    publisher->close();
    publisher->close();  // silent
    EXPECT_EQ(messageOf<IllegalStateException>([&] { publish(1.0f, 5s); }), "Entity closed. Uri:" + uri);
    EXPECT_EQ(messageOf<IllegalStateException>([&] { publisher->createDataEntity(); }), "Entity closed. Uri:" + uri);
    // The middleware handle stays the same object after close.
    EXPECT_EQ(publisher->getZeb(), zeb);
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL).size(), 2u);
}

// Another implementation of the package class.
struct Foreign : m2Types::M2FloatValue0 {
    // Every override is a stub. Only the class matters: it is not the generated data class the
    // publisher can encode.
    std::unique_ptr<m2Types::M2FloatValue0> clone() const override { return nullptr; }
    bool keyEquals(m2Types::M2FloatValue0 const&) const override { return false; }
    std::unique_ptr<m2Types::M2FloatValue0> cloneKey() const override { return nullptr; }
    bool hasKey() const override { return false; }
    float getValue0() const override { return 0; }
    void setValue0(float) override {}
};

TEST_F(Publisher, ASampleOfAnotherClassIsRefused) {
    Foreign foreign;
    std::string const message = "data type for instance or value is incorrect. Not a OpcUa supported type";
    EXPECT_EQ(messageOf<IllegalStateException>([&] { publisher->publish(foreign, 5s); }), message);
    // Both a publish and an instance publisher for a foreign sample are refused with the same
    // message.
    EXPECT_EQ(messageOf<IllegalStateException>([&] { publisher->createInstancePublisher(foreign); }), message);
}

// The published value comes from the sample passed to publish (2.5). createDataEntity returns a
// new copy of the instance as it was when the instance publisher was created (1.5).
TEST_F(Publisher, InstancePublishersPublishTheirCallersValueAndCopyTheirInstance) {
    sample->setValue0(1.5f);
    auto instance = publisher->createInstancePublisher(*sample);
    sample->setValue0(2.5f);
    instance->publish(*sample, 5s);
    EXPECT_EQ(serverFloat(), 2.5f);
    auto const made = instance->createDataEntity();
    EXPECT_EQ(made->getValue0(), 1.5f) << "the instance as it was";
    EXPECT_NE(instance->createDataEntity(), made);
    EXPECT_EQ(instance->getZeb(), publisher->getZeb());
}

TEST_F(Publisher, ClosingThePublisherClosesItsInstancePublishers) {
    m2test::LogCapture log("wex.zeb.opcua.publisher");
    auto first = publisher->createInstancePublisher(*sample);
    auto second = publisher->createInstancePublisher(*sample);
    publisher->close();
    // Each of the two instance publishers refuses two calls. Together they give the four error
    // records counted below.
    for (auto* instance : {first.get(), second.get()}) {
        EXPECT_EQ(messageOf<IllegalStateException>([&] { instance->publish(*sample, 5s); }),
                  "InstanceOpcUaPublisher closed");
        EXPECT_EQ(messageOf<IllegalStateException>([&] { instance->createDataEntity(); }),
                  "InstanceOpcUaPublisher closed");
    }
    EXPECT_EQ(log.messages(log4cplus::ERROR_LOG_LEVEL).size(), 4u);
    // One made after the close is open, but its parent refuses.
    auto late = publisher->createInstancePublisher(*sample);
    EXPECT_NO_THROW(late->createDataEntity());
    EXPECT_EQ(messageOf<IllegalStateException>([&] { late->publish(*sample, 5s); }), "Entity closed. Uri:" + uri);
}

// The instance publisher keeps what it needs to publish after the publisher object is destroyed.
// Closing it twice does not throw.
TEST_F(Publisher, AnInstancePublisherOutlivesThePublisherObject) {
    auto instance = publisher->createInstancePublisher(*sample);
    publisher.reset();
    sample->setValue0(3.5f);
    instance->publish(*sample, 5s);
    EXPECT_EQ(serverFloat(), 3.5f);
    instance->close();
    instance->close();
    EXPECT_THROW(instance->publish(*sample, 5s), IllegalStateException);
}

// A sample that tells when a publish has taken it up: a publish reads its
// OPC UA values once, holding the instance publisher's lock, before it works
// out its deadline and sends the write. (It reaches the package class
// through two bases, as the data class does.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winaccessible-base"
struct WatchedSample : generated::opcua::m2Types::M2FloatValue0 {
    // Records the time of the first read of the OPC UA values only. The exchange keeps set_value
    // from running twice, which would throw std::future_error.
    UA_DataValue const* getOpcUaDataValues() const override {
        if (!told.exchange(true)) taken.set_value(Clock::now());
        return M2FloatValue0::getOpcUaDataValues();
    }
    mutable std::atomic<bool> told{false};
    mutable std::promise<Clock::time_point> taken;
};
#pragma GCC diagnostic pop

// With replies withheld, the instance publish holds its lock until its 500 ms deadline. A close
// that waits for it cannot return sooner than 500 ms after the sample was taken.
TEST_F(Publisher, CloseWaitsForAnInstancePublishInFlight) {
    m2test::Watchdog watchdog(30s, "a close waiting for an instance publish");
    auto instance = publisher->createInstancePublisher(*sample);
    WatchedSample watched;
    auto taken = watched.taken.get_future();
    server.withholdReplies(true);
    constexpr auto timeout = 500ms;
    std::thread publishing([&] {
        EXPECT_EQ(messageOf<TimeoutException>([&] { instance->publish(watched, timeout); }),
                  "timeout when publishing");
    });
    if (taken.wait_for(10s) != std::future_status::ready) {
        // Joined before failing, because destroying a joinable std::thread calls std::terminate.
        publishing.join();
        FAIL() << "the publish never took its sample up";
    }
    auto const takenAt = taken.get();
    // No reply comes, so the publish holds its lock until its own deadline,
    // which lies at least `timeout` after it took the sample up.
    publisher->close();
    auto const closed = Clock::now();
    publishing.join();
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(closed - takenAt).count(), timeout.count())
        << "close returned while the publish still waited";
    // Once the close has gone through, the instance publisher refuses with its own message.
    EXPECT_EQ(messageOf<IllegalStateException>([&] { instance->publish(*sample, 1s); }),
              "InstanceOpcUaPublisher closed");
    server.withholdReplies(false);
}

// Two zero-timeout writes to the read-only node, one direct and one through an instance publisher,
// are still pending when both owners are destroyed. Each rejection must still be logged once its
// reply arrives.
TEST_F(Publisher, AReplyArrivingAfterThePublisherIsGoneIsStillJudged) {
    m2test::LogCapture log("wex.zeb.opcua.publisher");
    float value = 0;
    UA_Variant variant;
    UA_Variant_setScalar(&variant, &value, &UA_TYPES[UA_TYPES_FLOAT]);
    server.addVariable("ReadOnly", variant, false);
    auto doomed = publisherFor<T>(uriOf("ReadOnly"));
    server.withholdReplies(true);
    doomed->publish(*sample, 0ms);
    auto instance = doomed->createInstancePublisher(*sample);
    instance->publish(*sample, 0ms);
    instance.reset();
    doomed.reset();  // the last owner: the publisher is destroyed with two replies pending
    server.withholdReplies(false);
    EXPECT_TRUE(eventually([&] { return log.messages(log4cplus::ERROR_LOG_LEVEL).size() == 2; }));
}

TEST_F(Publisher, ItsOwnCreateInstancePublisherIsNotImplemented) {
    // The factory's publisher is a delegator. The publisher it wraps refuses
    // createInstancePublisher itself.
    auto* delegator = dynamic_cast<orv::zeb::opcua::detail::ps::OpcUaPublisherDelegator<T, ST>*>(publisher.get());
    ASSERT_NE(delegator, nullptr);
    EXPECT_EQ(messageOf<IllegalStateException>([&] { delegator->publisher()->createInstancePublisher(*sample); }),
              "createInstancePublisher not implemented");
}

// Destroying an instance publisher races its parent's close on another thread for 200 rounds.
// Meanwhile a second thread churns instance publishers of the fixture's publisher, and the
// watchdog turns a deadlock into a failure.
TEST_F(Publisher, ClosingAndDestroyingInstancePublishersConcurrentlyNeverDeadlocks) {
    m2test::Watchdog watchdog(30s, "closing and destroying instance publishers concurrently");
    // Each closed publisher below refuses once; those records stay here.
    m2test::LogCapture refusals("wex.zeb.opcua.internal", log4cplus::TRACE_LOG_LEVEL, false);
    std::atomic<bool> stop{false};
    std::atomic<int> churned{0};
    // Written by the churn thread and read only after the join, which orders the two accesses.
    std::exception_ptr churnFailure;
    std::thread churn([&] {
        try {
            while (!stop) {
                auto instance = publisher->createInstancePublisher(*sample);
                instance->publish(*sample, 0ms);
                ++churned;
            }
        } catch (...) {
            // Caught and kept, since an exception escaping the thread function would call
            // std::terminate.
            churnFailure = std::current_exception();
        }
    });
    constexpr int rounds = 200;
    for (int i = 0; i < rounds; ++i) {
        auto other = publisherFor<T>(uri);
        auto instance = other->createInstancePublisher(*sample);
        std::thread closer([&] { other->close(); });
        instance.reset();
        closer.join();
        // Each round's closed publisher refuses one call. That gives the one error record per
        // round counted at the end.
        EXPECT_EQ(messageOf<IllegalStateException>([&] { other->createDataEntity(); }), "Entity closed. Uri:" + uri);
    }
    stop = true;
    churn.join();
    EXPECT_FALSE(churnFailure) << "the other thread's instance publishers failed";
    // Shows the churn thread really ran alongside the rounds.
    EXPECT_GT(churned.load(), 0);
    EXPECT_EQ(refusals.messages(log4cplus::ERROR_LOG_LEVEL).size(), std::size_t{rounds});
}

TEST_F(Publisher, ANegativeTimeoutEndsTheWaitAtOnceEvenAgainstAPromptServer) {
    publish(1.0f, 5s);  // connected and warm
    // Only a write that had completed before the wait began may count. A
    // loopback reply beats that only when this thread is held up right after
    // sending (more often on a loaded machine); a wait that lingers would let
    // nearly all of them through.
    // (Two batches of 100 stay within the transport's backlog even when the
    // first batch's replies are still on their way.)
    auto normalReturns = [&](float first) {
        // Counts the publishes, out of 100 with a -1 ms timeout, that returned without a timeout.
        // Values run from first to first + 99, so the server ends on 99 and then on 1099.
        int returned = 0;
        for (int i = 0; i < 100; ++i) {
            try {
                publish(first + static_cast<float>(i), -1ms);
                ++returned;
            } catch (TimeoutException const& e) {
                EXPECT_STREQ(e.what(), "timeout when publishing");
            }
        }
        return returned;
    };
    EXPECT_LT(normalReturns(0.0f), 50);
    EXPECT_TRUE(eventually([&] { return serverFloat() == 99.0f; }));
    // With a reply that takes a little while, none.
    server.setReplyDelay(20ms);
    EXPECT_EQ(normalReturns(1000.0f), 0);
    server.setReplyDelay(0ms);
    EXPECT_TRUE(eventually([&] { return serverFloat() == 1099.0f; }));
}

TEST_F(Publisher, TimeoutsAtTheEndsOfTheirRangeNeitherOverflowNorFailOddly) {
    using std::chrono::milliseconds;
    // The largest millisecond count whose nanoseconds still fit in int64: INT64_MAX / 1000000 =
    // 9223372036854.
    std::int64_t const nanosecondLimit = std::numeric_limits<std::int64_t>::max() / 1000000;
    // Deadlines beyond the clock's range, whether or not their nanoseconds
    // fit: no limit.
    float v = 10.0f;
    // The maximum, that limit, one below it, and the limit less one day (86400000 ms) must all
    // publish and get the reply.
    for (milliseconds timeout : {milliseconds::max(), milliseconds(nanosecondLimit), milliseconds(nanosecondLimit - 1),
                                 milliseconds(nanosecondLimit - 1000 * 3600 * 24)}) {
        SCOPED_TRACE(timeout.count());
        publish(v, timeout);
        EXPECT_EQ(serverFloat(), v);
        v += 1.0f;
    }
    // Deadlines further back than the clock reaches: over at once (the reply
    // is slowed, so that none can have come before the wait begins).
    server.setReplyDelay(20ms);
    // The minimum, minus the limit, minus an hour and minus 100 years of 365 days must each time
    // out at once.
    for (milliseconds timeout : {milliseconds::min(), milliseconds(-nanosecondLimit), milliseconds(-3600 * 1000),
                                 milliseconds(-1000LL * 3600 * 24 * 365 * 100)}) {
        SCOPED_TRACE(timeout.count());
        EXPECT_EQ(messageOf<TimeoutException>([&] { publish(1.0f, timeout); }), "timeout when publishing");
    }
    server.setReplyDelay(0ms);
}

// timeoutNanoseconds yields an optional-like result. Finite values convert exactly (5 ms is
// 5000000 ns). The largest count yields none, meaning no limit. The smallest saturates to some
// negative value instead of wrapping.
TEST(PublisherTimeouts, ConvertToNanosecondsAndSaturate) {
    using orv::zeb::opcua::detail::ps::publish::timeoutNanoseconds;
    EXPECT_EQ(*timeoutNanoseconds(0ms), 0);
    EXPECT_EQ(*timeoutNanoseconds(5ms), 5000000);
    EXPECT_EQ(*timeoutNanoseconds(-5ms), -5000000);
    EXPECT_FALSE(timeoutNanoseconds(std::chrono::milliseconds::max()));
    EXPECT_LT(*timeoutNanoseconds(std::chrono::milliseconds::min()), 0);
}

}  // namespace
