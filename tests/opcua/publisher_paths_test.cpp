// The publisher's creation as the middleware makes it (its TRACE line, and a
// creation that fails), and the judging of write replies that the package's
// server never sends, given as ready futures.

#include <generated/M2OpcUaImpl.hpp>
#include <zeb/opcua/detail/ps/publisher.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/thread/future.hpp>

#include <case_names.hpp>
#include <expect.hpp>
#include <log_capture.hpp>
#include <m2server/PackageServer.hpp>
#include <zeb/opcua/OpcUaZeb.hpp>
#include <zeb/typeTraits.hpp>

namespace {

using orv::zeb::opcua::OpcUaZeb;
using orv::zeb::opcua::detail::OpcUaClient;
using T = m2Types::M2FloatValue0;
using ST = generated::opcua::m2Types::M2FloatValue0;
using Delegator = orv::zeb::opcua::detail::ps::OpcUaPublisherDelegator<T, ST>;
using Reply = boost::future<OpcUaClient::WriteResult>;

// Each test gets its own PackageServer and its own OpcUaZeb instance.
class PublisherCreation : public ::testing::Test {
protected:
    // A publisher as the middleware makes it: through the mapping library's
    // factory, found by library and type name.
    std::unique_ptr<orv::zeb::ps::Publisher<T>> make(std::string const& uri) {
        // getPublisher hands back a void* the caller owns; the cast assumes the factory made a
        // Publisher<T> for this library and type name.
        void* made = zeb->getPublisher(orv::zeb::ZebTypeTraits<T, true>::libraryName,
                                       orv::zeb::ZebTypeTraits<T, true>::name, uri, {}, {});
        return std::unique_ptr<orv::zeb::ps::Publisher<T>>(static_cast<orv::zeb::ps::Publisher<T>*>(made));
    }

    // Declared before zeb, so it is destroyed after it: the middleware instance goes first while
    // the server still runs.
    m2server::PackageServer server;
    std::shared_ptr<OpcUaZeb> zeb = OpcUaZeb::create();
};

TEST_F(PublisherCreation, LogsOneTraceLineNamingTheUri) {
    m2test::LogCapture log("wex.zeb.opcua.publisher");
    std::string const uri = server.endpoint() + "#ns=1;s=M2FloatValue0";
    auto const publisher = make(uri);
    auto const records = log.records();
    // Exactly one record: creation must log nothing else on this logger.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log4cplus::TRACE_LOG_LEVEL);
    EXPECT_EQ(records[0].message, "Publisher for " + uri + " created");
}

struct RefusedUri {
    char const* name;
    char const* fragment;  // after the endpoint; null: no fragment at all
};

void PrintTo(RefusedUri const& c, std::ostream* os) {
    *os << "endpoint" << (c.fragment ? "#" + std::string(c.fragment) : std::string(" without fragment"));
}

class RefusedCreation : public PublisherCreation, public ::testing::WithParamInterface<RefusedUri> {};

// The factory adds nothing to what the entity base throws: no log line, and
// nothing it built, the reference to the middleware instance included, stays.
TEST_P(RefusedCreation, ThrowsLogsNothingAndKeepsNoReferenceToTheMiddleware) {
    m2test::LogCapture publisherLog("wex.zeb.opcua.publisher");
    m2test::LogCapture internalLog("wex.zeb.opcua.internal");
    std::string uri = server.endpoint();
    if (GetParam().fragment) uri += std::string("#") + GetParam().fragment;
    // If a failed creation kept a copy of the shared_ptr to the middleware, the count afterwards
    // would be higher than this.
    long const before = zeb.use_count();
    EXPECT_THROW(make(uri), std::invalid_argument);
    EXPECT_EQ(zeb.use_count(), before);
    EXPECT_TRUE(publisherLog.records().empty());
    EXPECT_TRUE(internalLog.records().empty());
}

// The publisher takes exactly one node here, so a list of two nodes, even the same one twice, is
// refused like a missing or unparsable fragment.
INSTANTIATE_TEST_SUITE_P(Uris, RefusedCreation,
                         ::testing::Values(RefusedUri{"NoFragment", nullptr}, RefusedUri{"EmptyFragment", ""},
                                           RefusedUri{"NotANodeId", "garbage"},
                                           RefusedUri{"TwoNodes", "ns=1;s=M2FloatValue0,ns=1;s=M2FloatValue0"}),
                         m2test::CaseName());

// A ready write reply with the given service result and node results.
Reply readyReply(UA_StatusCode serviceResult, std::vector<UA_StatusCode> const& results) {
    // adopt takes ownership of the new UA_WriteResponse; the results array comes from UA_Array_new
    // with the status code type so the response's own cleanup can free it, and a null array is
    // turned into std::bad_alloc.
    auto reply = OpcUaClient::WriteResult::adopt(orv::zeb::opcua::detail::uaNew<UA_WriteResponse>());
    reply->responseHeader.serviceResult = serviceResult;
    // With no results the results field and resultsSize are left as uaNew made them.
    if (!results.empty()) {
        reply->results = static_cast<UA_StatusCode*>(UA_Array_new(results.size(), &UA_TYPES[UA_TYPES_STATUSCODE]));
        if (!reply->results) throw std::bad_alloc();
        std::memcpy(reply->results, results.data(), results.size() * sizeof(UA_StatusCode));
        reply->resultsSize = results.size();
    }
    // A ready future lets checkWriteResponse judge the reply without waiting on the transport.
    return boost::make_ready_future(std::move(reply));
}

struct ReplyCase {
    char const* name;
    UA_StatusCode serviceResult;
    std::vector<UA_StatusCode> results;
    char const* message;  // after "<publisher id>: "; null: accepted
};

// Status codes are printed by their open62541 names, and a null message prints as accepted.
void PrintTo(ReplyCase const& c, std::ostream* os) {
    *os << "service " << UA_StatusCode_name(c.serviceResult) << ", results [";
    for (std::size_t i = 0; i < c.results.size(); ++i) *os << (i ? ", " : "") << UA_StatusCode_name(c.results[i]);
    *os << "]: " << (c.message ? m2test::quoted(c.message) : std::string("accepted"));
}

// Replies judged by a publisher of one node, ns=1;s=M2FloatValue0.
class ReplyCheck : public PublisherCreation {
protected:
    // Members initialize in declaration order: uri must come before made, and made before
    // publisher.
    std::string const uri = server.endpoint() + "#ns=1;s=M2FloatValue0";
    std::unique_ptr<orv::zeb::ps::Publisher<T>> made = make(uri);
    // The inner OpcUaPublisher is reached through the delegator; the reference dynamic_cast throws
    // std::bad_cast if the factory made something else.
    orv::zeb::opcua::detail::ps::OpcUaPublisher<T, ST>& publisher = *dynamic_cast<Delegator&>(*made).publisher();
};

class WriteReply : public ReplyCheck, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(WriteReply, IsAcceptedOrRefusedWithItsMessage) {
    auto reply = readyReply(GetParam().serviceResult, GetParam().results);
    if (!GetParam().message) {
        EXPECT_NO_THROW(publisher.checkWriteResponse(reply));
        return;
    }
    // Every refusal message has the form "OpcUaPublisher for nodes <nodes>: <message> Uri:<uri>".
    std::string const expected =
        "OpcUaPublisher for nodes ns=1;s=M2FloatValue0: " + std::string(GetParam().message) + " Uri:" + uri;
    try {
        publisher.checkWriteResponse(reply);
        FAIL() << "accepted";
    } catch (std::exception const& e) {
        // Comparing typeid rejects any subclass of std::runtime_error, which a catch by type would
        // let through.
        EXPECT_EQ(typeid(e), typeid(std::runtime_error)) << "exactly a std::runtime_error";
        EXPECT_EQ(std::string(e.what()), expected);
    }
}

constexpr UA_StatusCode good = UA_STATUSCODE_GOOD;

// The table fixes the order of the checks: any service result other than Good, even an uncertain
// one or Good with a subcode, is reported first, whatever the results hold; then the count of
// results must be exactly 1; then that one node result must be exactly 0. For example BadTimeout
// with two good results reports BadTimeout, not the count.
INSTANTIATE_TEST_SUITE_P(
    Package, WriteReply,
    ::testing::Values(
        ReplyCase{"AllGood", good, {good}, nullptr},
        ReplyCase{"ServiceFailedWithoutResults", UA_STATUSCODE_BADTIMEOUT, {}, "write returned BadTimeout"},
        ReplyCase{"ServiceFailedWithFailedResults", UA_STATUSCODE_BADINTERNALERROR, {UA_STATUSCODE_BADNOTWRITABLE},
                  "write returned BadInternalError"},
        ReplyCase{"ServiceFailedWithTooManyResults", UA_STATUSCODE_BADTIMEOUT, {good, good},
                  "write returned BadTimeout"},
        ReplyCase{"ServiceUncertain", UA_STATUSCODE_UNCERTAININITIALVALUE, {good},
                  "write returned UncertainInitialValue"},
        ReplyCase{"ServiceGoodWithASubCode", UA_STATUSCODE_GOODCLAMPED, {good}, "write returned GoodClamped"},
        ReplyCase{"NoResults", good, {}, "write returned 0 results, expected 1"},
        ReplyCase{"TwoGoodResults", good, {good, good}, "write returned 2 results, expected 1"},
        ReplyCase{"NodeUncertain", good, {UA_STATUSCODE_UNCERTAININITIALVALUE},
                  "failed to write to node ns=1;s=M2FloatValue0: UncertainInitialValue"},
        // Info bits on Good: the code is not 0, so the write failed, although
        // open62541 names the code Good.
        ReplyCase{"NodeGoodWithInfoBits", good, {0x00000400},
                  "failed to write to node ns=1;s=M2FloatValue0: Good"}),
    m2test::CaseName());

// An exception held by the future comes out of checkWriteResponse with its type and message as
// they were.
TEST_F(ReplyCheck, AnExceptionHeldByTheFutureLeavesUnchanged) {
    auto reply = boost::make_exceptional_future<OpcUaClient::WriteResult>(std::logic_error("transport failed"));
    EXPECT_EQ(m2test::messageOf<std::logic_error>([&] { publisher.checkWriteResponse(reply); }), "transport failed");
}

// A default-constructed boost::future has no shared state, so reading it throws
// boost::future_uninitialized, which passes through unchanged.
TEST_F(ReplyCheck, AFutureWithoutStateIsBoostsError) {
    Reply reply;
    EXPECT_THROW(publisher.checkWriteResponse(reply), boost::future_uninitialized);
}

}  // namespace
