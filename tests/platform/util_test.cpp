/*
 * Checks the util helpers. It covers the wall-clock reading, the conversions between seconds held
 * as a double and milliseconds held as a long, and the text form, order and uniqueness of
 * generated UUIDs. It also covers URI validation by exception, and how a reply time and
 * publish/subscribe QoS entries are picked out of QoS lists. The time and URI checks are
 * parameterised tables. Each table row carries a name next to its inputs and has a PrintTo
 * overload, so a failing row prints readably. No test depends on another or on the order the tests
 * run in.
 */
#include <zeb/util.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <case_names.hpp>
#include <network/uri.hpp>

namespace {

namespace util = orv::zeb::util;
using std::chrono::milliseconds;

// Brackets the call between two system_clock readings taken the same way, so the result must lie
// in [before, after] whatever the clock's resolution; a result in seconds or microseconds would
// fall outside that window.
TEST(Time, CurrentTimeMillisIsTheWallClockInMillisecondsSinceTheEpoch) {
    using namespace std::chrono;
    auto const before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    long const now = util::currentTimeMillis();
    auto const after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

// One row of the seconds-to-milliseconds table: name labels the case, seconds is the input and
// millis the expected result.
struct FromDoubleCase {
    char const* name;
    double seconds;
    long millis;
};

// gtest finds this overload by argument-dependent lookup, so a failing row prints as "1.5 s is
// 1500 ms" instead of raw bytes.
void PrintTo(FromDoubleCase const& c, std::ostream* os) {
    *os << c.seconds << " s is " << c.millis << " ms";
}

class TimestampFromDouble : public ::testing::TestWithParam<FromDoubleCase> {};

TEST_P(TimestampFromDouble, ConvertsSecondsToMilliseconds) {
    EXPECT_EQ(util::timestampFromDouble(GetParam().seconds), GetParam().millis);
}

// Rows cover exact values, rounding to the nearest millisecond (0.0004 s is 0.4 ms and goes to 0,
// 0.0006 s is 0.6 ms and goes to 1) and NaN mapped to 0. They also cover saturation: infinities
// and ±1e300, whose millisecond counts lie beyond long's range, must clamp to long's max or min
// rather than overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, TimestampFromDouble,
    ::testing::Values(FromDoubleCase{"Zero", 0.0, 0}, FromDoubleCase{"OneSecond", 1.0, 1000},
                      FromDoubleCase{"HalfSeconds", 1.5, 1500}, FromDoubleCase{"Negative", -1.25, -1250},
                      FromDoubleCase{"PresentDay", 1700000000.123, 1700000000123},
                      FromDoubleCase{"RoundsDownBelowHalfAMillisecond", 0.0004, 0},
                      FromDoubleCase{"RoundsUpFromHalfAMillisecond", 0.0006, 1},
                      FromDoubleCase{"NotANumberIsZero", std::nan(""), 0},
                      FromDoubleCase{"InfinitySaturates", std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<long>::max()},
                      FromDoubleCase{"MinusInfinitySaturates", -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<long>::min()},
                      FromDoubleCase{"HugeSaturates", 1e300, std::numeric_limits<long>::max()},
                      FromDoubleCase{"HugeNegativeSaturates", -1e300, std::numeric_limits<long>::min()}),
    m2test::CaseName());

// The round trip must land on the same whole millisecond, including 1700000000123, whose value in
// seconds has no exact binary form; -5 covers negative values.
TEST(Time, ToDoubleIsSecondsAndRoundTripsWholeMilliseconds) {
    EXPECT_DOUBLE_EQ(util::timestampToDouble(1500), 1.5);
    EXPECT_DOUBLE_EQ(util::timestampToDouble(-250), -0.25);
    for (long ms : {0L, 1L, 999L, 1700000000123L, -5L}) EXPECT_EQ(util::timestampFromDouble(util::timestampToDouble(ms)), ms);
}

// Models a message sent 250 ms before reception: subtracting 0.250 s from the present time in
// seconds and converting back must give exactly 250, so a present-day seconds value keeps
// millisecond precision through the double.
TEST(Time, ReceptionMinusSourceIsTheAgeInMilliseconds) {
    long const now = util::currentTimeMillis();
    double const source = util::timestampToDouble(now) - 0.250;
    EXPECT_EQ(now - util::timestampFromDouble(source), 250);
}

// The pattern fixes lowercase hex in 8-4-4-4-12 groups, the digit 7 opening the third group and 8,
// 9, a or b opening the fourth; 100 draws make it unlikely that a rare malformed result slips
// through.
TEST(Uuid, HasTheUuidTextForm) {
    std::regex const form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    for (int i = 0; i < 100; ++i) {
        auto const id = util::newUUID();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
    }
}

// Ids are compared as strings, so the text order must follow generation order across 200000 calls;
// ASSERT stops at the first break so one fault doesn't flood the output.
TEST(Uuid, SuccessiveIdentifiersIncreaseByteByByte) {
    // Far more than fit into one millisecond's sequence, so the ordering
    // must also hold when the sequence carries into the time part.
    std::vector<std::string> ids(200000);
    for (auto& id : ids) id = util::newUUID();
    for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
}

// Four threads draw at once; each thread's own list must come out sorted, and all 80000 strings
// must differ, which the set's size checks.
TEST(Uuid, IdentifiersFromManyThreadsAreUniqueAndOrderedPerThread) {
    constexpr int threads = 4;
    constexpr int perThread = 20000;
    std::vector<std::vector<std::string>> made(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // made[t] is written only by thread t, and the outer vector is sized before any thread
        // starts, so it never reallocates while they run and needs no lock.
        workers.emplace_back([&made, t] {
            made[t].reserve(perThread);
            for (int i = 0; i < perThread; ++i) made[t].push_back(util::newUUID());
        });
    }
    // Joining every worker before reading made orders all of the threads' writes before the checks
    // below.
    for (auto& w : workers) w.join();

    std::set<std::string> all;
    for (auto const& list : made) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * perThread));
}

// One validation case: the URI, the two flags passed straight to checkUri, and the expected
// outcome.
struct CheckUriCase {
    char const* name;
    char const* uri;
    bool allowQuery;
    bool requireFragment;
    char const* error;  // nullptr: accepted; otherwise a part of the message
};

// Prints the quoted URI, the flags that are set, and either "accepted" or the expected part of the
// message.
void PrintTo(CheckUriCase const& c, std::ostream* os) {
    *os << m2test::quoted(c.uri) << (c.allowQuery ? " query allowed" : "")
        << (c.requireFragment ? " fragment required" : "") << ": "
        << (c.error ? "refused, " + m2test::quoted(c.error) : std::string("accepted"));
}

class CheckUri : public ::testing::TestWithParam<CheckUriCase> {};

// A null error means the call must return normally; otherwise it must throw std::invalid_argument
// whose text holds both the expected part and the URI itself. Any other exception type escapes the
// catch and fails the test.
TEST_P(CheckUri, AcceptsOrRejectsByThrowing) {
    auto const& c = GetParam();
    if (c.error == nullptr) {
        EXPECT_NO_THROW(util::checkUri(c.uri, c.allowQuery, c.requireFragment));
        return;
    }
    try {
        util::checkUri(c.uri, c.allowQuery, c.requireFragment);
        // Reached only when checkUri returned, which is itself the failure for a refusal case.
        FAIL() << "accepted: " << c.uri;
    } catch (std::invalid_argument const& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.uri), std::string::npos) << e.what();
    }
}

// Accepted rows are a node fragment with or without a path, no fragment when none is required, and
// a query when allowed. Refused rows are a missing or empty '#' fragment, a query when not
// allowed, a URI with no authority (urn:), an empty host, and text that is no URI at all.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckUri,
    ::testing::Values(CheckUriCase{"NodeFragment", "opc.tcp://localhost:4840#ns=1;s=X", false, true, nullptr},
                      CheckUriCase{"WithPath", "opc.tcp://localhost:4840/path#ns=1;i=7", false, true, nullptr},
                      CheckUriCase{"NoFragmentWhenNoneIsRequired", "opc.tcp://localhost:4840", false, false, nullptr},
                      CheckUriCase{"QueryWhenAllowed", "opc.tcp://localhost:4840?a=b#x", true, true, nullptr},
                      CheckUriCase{"MissingFragment", "opc.tcp://localhost:4840", false, true, "no fragment"},
                      CheckUriCase{"EmptyFragment", "opc.tcp://localhost:4840#", false, true, "no fragment"},
                      CheckUriCase{"QueryWhenNotAllowed", "opc.tcp://localhost:4840?a=b#x", false, true, "query"},
                      CheckUriCase{"NoAuthority", "urn:m2#x", false, true, "no host"},
                      CheckUriCase{"EmptyHost", "opc.tcp://:4840#x", false, true, "no host"},
                      CheckUriCase{"NotAUri", "not a uri", false, true, "invalid URI"}),
    m2test::CaseName());

// An empty list and a list holding only a null entry both mean no reply time; together the two
// checks say noReplyTime equals 2147483647, the largest int32.
TEST(ReplyTime, WithoutAReplyTimeEntryThereIsNoLimit) {
    EXPECT_EQ(util::getReplyTimeQoS({}), 2147483647);
    EXPECT_EQ(util::getReplyTimeQoS({nullptr}), util::noReplyTime);
}

// The last ReplyTime entry wins: null pointers and other QoS subclasses are skipped, 500 then 20
// gives 20, and appending 0 gives 0, so a zero reply time is a real value and not "unset".
TEST(ReplyTime, TheLastReplyTimeEntryDecides) {
    using orv::zeb::rr::qos::ReplyTime;
    // A QoS subclass that is not a ReplyTime, which the lookup must skip.
    struct Other : orv::zeb::rr::qos::QoS {};
    std::vector<std::shared_ptr<orv::zeb::rr::qos::QoS>> qos{
        std::make_shared<ReplyTime>(milliseconds(500)), nullptr, std::make_shared<Other>(),
        std::make_shared<ReplyTime>(milliseconds(20))};
    EXPECT_EQ(util::getReplyTimeQoS(qos), 20);
    qos.push_back(std::make_shared<ReplyTime>(milliseconds(0)));
    EXPECT_EQ(util::getReplyTimeQoS(qos), 0);
}

// Latency and Deadline share the DurationBasedQoS base, so only a dynamic_cast to the concrete
// class tells them apart, while the duration is read through the shared base.
TEST(PsQoS, LatencyAndDeadlineAreToldApartByTheirClass) {
    using namespace orv::zeb::ps::qos;
    std::vector<std::shared_ptr<QoS>> const qos{std::make_shared<Latency>(milliseconds(100)),
                                                std::make_shared<Deadline>(milliseconds(250))};
    ASSERT_NE(dynamic_cast<Latency const*>(qos[0].get()), nullptr);
    EXPECT_EQ(dynamic_cast<Deadline const*>(qos[0].get()), nullptr);
    ASSERT_NE(dynamic_cast<Deadline const*>(qos[1].get()), nullptr);
    EXPECT_EQ(dynamic_cast<Latency const*>(qos[1].get()), nullptr);
    // A reference dynamic_cast throws std::bad_cast rather than yielding null when the base is
    // missing, which would fail the test.
    EXPECT_EQ(dynamic_cast<DurationBasedQoS const&>(*qos[0]).getDuration(), milliseconds(100));
    EXPECT_EQ(dynamic_cast<DurationBasedQoS const&>(*qos[1]).getDuration(), milliseconds(250));
}

}  // namespace
