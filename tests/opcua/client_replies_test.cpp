// The request/reply clients' replies: how a reply's result is read, and how
// a call ends when its reply is late, withheld or never comes.

#include "clients.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <case_names.hpp>

namespace {

using namespace m2test::clients;

// --- result decoding ---

struct Reply {
    // Names the case in test output, through PrintTo below.
    std::string name;
    std::function<void(UA_CallResponse&)> fill;
    std::string outcome;  // "true", or the message of the exception
};
void PrintTo(Reply const& c, std::ostream* os) {
    *os << c.name;
}

// Gives r n zero-initialised results, each with a good status code and no output until a case sets
// one.
void results(UA_CallResponse& r, std::size_t n) {
    r.results = static_cast<UA_CallMethodResult*>(UA_Array_new(n, &UA_TYPES[UA_TYPES_CALLMETHODRESULT]));
    r.resultsSize = n;
}
// One output argument holding a copy of `value`.
void booleanOutput(UA_CallMethodResult& result, bool value) {
    result.outputArguments = UA_Variant_new();
    result.outputArgumentsSize = 1;
    UA_Boolean b = value;
    UA_Variant_setScalarCopy(result.outputArguments, &b, &UA_TYPES[UA_TYPES_BOOLEAN]);
}

std::vector<Reply> replies() {
    // Each entry pairs a filled response with its expected outcome; "NoResults" leaves the
    // response as created, and "NoOutput" gives one good result without an output argument.
    return {
        {"GoodTrue", [](UA_CallResponse& r) { results(r, 1), booleanOutput(r.results[0], true); }, "true"},
        {"GoodFalse", [](UA_CallResponse& r) { results(r, 1), booleanOutput(r.results[0], false); }, "false"},
        {"NoResults", [](UA_CallResponse&) {}, "unexpected resultsSize in RPC call: 0"},
        {"TwoGoodResults",
         [](UA_CallResponse& r) {
             // Two results, both good, are refused by their count alone.
             results(r, 2);
             booleanOutput(r.results[0], true);
             booleanOutput(r.results[1], true);
         },
         "unexpected resultsSize in RPC call: 2"},
        {"Uncertain",
         [](UA_CallResponse& r) {
             // A non-good method status refuses the result even when a boolean output is present,
             // and the message names the status.
             results(r, 1);
             r.results[0].statusCode = UA_STATUSCODE_UNCERTAIN;
             booleanOutput(r.results[0], true);
         },
         "RPC call failed: Uncertain"},
        {"BadMethodInvalid",
         [](UA_CallResponse& r) {
             results(r, 1);
             r.results[0].statusCode = UA_STATUSCODE_BADMETHODINVALID;
         },
         "RPC call failed: BadMethodInvalid"},
        {"BadServiceResultButGoodMethodResult",
         [](UA_CallResponse& r) {
             // The outcome shows that only the method result's status decides: a bad service-level
             // status does not fail the call.
             r.responseHeader.serviceResult = UA_STATUSCODE_BADINTERNALERROR;
             results(r, 1);
             booleanOutput(r.results[0], true);
         },
         "true"},
        {"NoOutput", [](UA_CallResponse& r) { results(r, 1); }, "unexpected outputArgumentsSize in RPC call: 0"},
        {"Int32Output",
         [](UA_CallResponse& r) {
             // The message names the method and its return value; it holds more text besides, so
             // this case is matched as a substring below.
             results(r, 1);
             r.results[0].outputArguments = UA_Variant_new();
             r.results[0].outputArgumentsSize = 1;
             UA_Int32 i = 1;
             UA_Variant_setScalarCopy(r.results[0].outputArguments, &i, &UA_TYPES[UA_TYPES_INT32]);
         },
         "OpRpcSystemStop::RPC_Stop (return value)"},
        {"EmptyBooleanArray",
         [](UA_CallResponse& r) {
             results(r, 1);
             r.results[0].outputArguments = UA_Variant_new();
             r.results[0].outputArgumentsSize = 1;
             // What the transport's type check lets through: an array with no element.
             r.results[0].outputArguments->type = &UA_TYPES[UA_TYPES_BOOLEAN];
             // The empty-array sentinel makes the variant an array with no boolean; the outcome
             // reports size 0 even though outputArgumentsSize is 1.
             r.results[0].outputArguments->data = UA_EMPTY_ARRAY_SENTINEL;
         },
         "unexpected outputArgumentsSize in RPC call: 0"},
    };
}

class Decoding : public ::testing::TestWithParam<Reply> {};

TEST_P(Decoding, ReadsOneGoodBooleanResultOnly) {
    auto* response = UA_CallResponse_new();
    // The response is wrapped before it is filled; fill writes through the same pointer.
    CallReply reply = CallReply::adopt(response);
    GetParam().fill(*response);
    using Entity = orv::zeb::opcua::detail::rr::ClientEntity<m2Types::OpRpcSystemStopAsync>;
    // The generated conversion of the Async implementation, passed to unpackCallResult to read the
    // return value.
    auto const convert = &generated::opcua::m2Types::OpRpcSystemStopAsyncImpl::result;
    std::string outcome;
    try {
        // The reply goes in as a ready future, the form a call's reply takes; a bool result
        // becomes "true" or "false", and any exception becomes its message.
        outcome = Entity::unpackCallResult<bool>(boost::make_ready_future(std::move(reply)), convert) ? "true"
                                                                                                       : "false";
    } catch (std::exception const& e) {
        outcome = e.what();
    }
    // Only the Int32Output outcome is a part of the message; every other outcome must be equal.
    if (GetParam().name == "Int32Output")
        EXPECT_NE(outcome.find(GetParam().outcome), std::string::npos) << outcome;
    else
        EXPECT_EQ(outcome, GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(Responses, Decoding, ::testing::ValuesIn(replies()), m2test::CaseName());

TEST(DecodingFailure, AnExceptionOfTheTransportPassesUnchanged) {
    using Entity = orv::zeb::opcua::detail::rr::ClientEntity<m2Types::OpRpcSystemStopAsync>;
    // A future failed by the transport; unpackCallResult must rethrow its exception with its type
    // and message kept.
    auto failed = boost::make_exceptional_future<CallReply>(std::logic_error("from the transport"));
    EXPECT_EQ(messageOf<std::logic_error>([&] {
                  Entity::unpackCallResult<bool>(std::move(failed),
                                                 &generated::opcua::m2Types::OpRpcSystemStopAsyncImpl::result);
              }),
              "from the transport");
}

// --- timeouts ---

TEST_F(Clients, AWithheldReplyTimesTheSyncCallOutAfterItsReplyTimeEveryTime) {
    m2test::Watchdog const watchdog(60s, "withheld replies");
    auto c = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop", replyTime(200ms));
    // Connected first: the first call's submit time (1 s) is not what is tried.
    connect(*c);
    // A first real reply, false, shows that the connection works before replies are withheld.
    ASSERT_FALSE(c->RPC_Stop(false));
    server.withholdReplies(true);
    for (int i = 0; i < 10; ++i) {
        auto const start = Clock::now();
        // Each of ten calls must time out with the same message, none before 200 ms, so one
        // timeout leaves the next call's deadline intact.
        EXPECT_EQ(messageOf<TimeoutException>([&] { c->RPC_Stop(true); }), timeoutMessage) << "call " << i;
        EXPECT_GE(Clock::now() - start, 200ms) << "call " << i;
    }
    // Releasing the withheld replies lets the ten late ones, all true, arrive.
    server.withholdReplies(false);
    // The late replies say true; this one must get its own.
    EXPECT_FALSE(c->RPC_Stop(false));
    EXPECT_TRUE(c->RPC_Stop(true));
}

// A reply time of 0 or less is a deadline already past, at every
// magnitude, for both kinds of client: the sync call times out at once, the
// async future fails at once (the replies are withheld: nothing else ends
// either).
class PastReplyTime : public Clients, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(PastReplyTime, EndsTheSyncWaitAndTheAsyncFutureAtOnce) {
    m2test::Watchdog const watchdog(60s, "past reply time");
    // The parameter is taken as a count of milliseconds.
    auto const qos = replyTime(std::chrono::milliseconds(GetParam()));
    auto sync = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop", qos);
    auto async = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop", qos);
    connect(*async);
    server.withholdReplies(true);
    EXPECT_EQ(messageOf<TimeoutException>([&] { sync->RPC_Stop(true); }), timeoutMessage);
    auto result = async->RPC_Stop(true);
    // Ready within 10 s though nothing replies: only the past deadline can end it.
    ASSERT_EQ(result.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    EXPECT_THROW(result.get(), TimeoutException);
    server.withholdReplies(false);
}

// From 0 through small and very large negatives down to the most negative int64, each value must
// still mean past.
INSTANTIATE_TEST_SUITE_P(Magnitudes, PastReplyTime,
                         ::testing::Values(0, -1, -2, -(std::int64_t{1} << 53), -10000000000000, -9223372036855,
                                           std::numeric_limits<std::int64_t>::min()));

// Closing an async client lets go of its connection; a call it submitted
// before goes on and gets its reply, also one submitted while the first
// connection was still being made.
TEST_F(Clients, ACallGoesOnWhenItsClientIsClosedMeanwhile) {
    m2test::Watchdog const watchdog(60s, "call after close");
    // Each reply comes 300 ms late, so close and destruction happen while the call is out.
    server.setReplyDelay(300ms);
    for (bool const connectedFirst : {false, true}) {
        auto async = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop", replyTime(10000ms));
        if (connectedFirst) connect(*async);
        auto result = async->RPC_Stop(true);
        // The client is closed and destroyed before the reply; the future must still end with
        // true.
        async->close();
        async.reset();
        ASSERT_EQ(result.wait_for(boost::chrono::seconds(15)), boost::future_status::ready);
        EXPECT_TRUE(result.get()) << (connectedFirst ? "connected first" : "before the first connection");
    }
    server.setReplyDelay(0ms);
}

// A reply time of milliseconds::max must not time out: both calls must get their reply after the
// 300 ms delay.
TEST_F(Clients, TheLongestReplyTimeIsNoLimit) {
    m2test::Watchdog const watchdog(30s, "longest reply time");
    auto c = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop", replyTime(std::chrono::milliseconds::max()));
    auto async =
        client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop", replyTime(std::chrono::milliseconds::max()));
    server.setReplyDelay(300ms);
    auto const start = Clock::now();
    EXPECT_TRUE(c->RPC_Stop(true));
    // The call waited out the delay rather than failing early.
    EXPECT_GE(Clock::now() - start, 300ms);
    auto result = async->RPC_Stop(true);
    ASSERT_EQ(result.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    EXPECT_TRUE(result.get());
    server.setReplyDelay(0ms);
}

TEST_F(Clients, WithoutAReplyTimeASyncCallWaitsForTheReply) {
    m2test::Watchdog const watchdog(30s, "no reply time");
    auto c = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop");
    // Connected first: the call's submit time (1 s) is not what is tried.
    connect(*c);
    server.setReplyDelay(300ms);
    EXPECT_TRUE(c->RPC_Stop(true));
    server.setReplyDelay(0ms);
}

TEST_F(Clients, TheAsyncFutureFailsWithATimeoutWhenTheReplyIsWithheld) {
    // A 200 ms reply time with replies withheld: the future must end with TimeoutException, ready
    // well within 10 s.
    auto c = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop", replyTime(200ms));
    connect(*c);
    server.withholdReplies(true);
    auto result = c->RPC_Stop(true);
    ASSERT_EQ(result.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    EXPECT_THROW(result.get(), TimeoutException);
    server.withholdReplies(false);
}

TEST_F(Clients, AClientDestroyedWithATimedOutCallOutstandingDropsTheLateReply) {
    m2test::Watchdog const watchdog(30s, "destroyed client");
    auto c = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop", replyTime(100ms));
    auto a = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop", replyTime(5000ms));
    // Keeps the endpoint's connection, which would otherwise fail the call.
    auto keep = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop");
    connect(*a);
    server.withholdReplies(true);
    // c times out after 100 ms, leaving its call outstanding at the server.
    EXPECT_THROW(c->RPC_Stop(true), TimeoutException);
    auto dropped = a->RPC_Stop(true);
    // Both clients are destroyed while their calls are still unanswered.
    c.reset();
    a.reset();
    server.withholdReplies(false);
    // a's future still completes with the late true reply after its client is gone.
    ASSERT_EQ(dropped.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    EXPECT_TRUE(dropped.get());
    // The server got both calls, the timed-out one and a's.
    EXPECT_TRUE(m2test::eventually([&] { return server.lastCall("OpRpcSystemStop").count == 2; }));
}

}  // namespace
