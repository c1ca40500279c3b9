/*
 * Checks the helpers that turn entity URIs into node ids, print node ids, convert OPC UA times
 * into Unix seconds, pick the newest time of a read response and check a variant's type. One table
 * of URIs drives a parameterized test in which isPubSubUri, isReqResUri and getNodeIds must agree
 * on every row. The remaining tests compare fixed inputs against known results.
 */
#include <zeb/opcua/UriHelper.hpp>
#include <zeb/opcua/values.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <case_names.hpp>

namespace {

using namespace orv::zeb::opcua;
using namespace orv::zeb::opcua::detail;

// name is read by CaseName. valid says whether the URI is accepted. nodes holds the expected node
// texts, in order.
struct UriCase {
    char const* name;
    char const* uri;
    bool valid;
    std::vector<std::string> nodes;  // as nodeIdToString prints them
};

// gtest calls this to describe a case in failure output in place of raw bytes. A refused case
// shows only its URI.
void PrintTo(UriCase const& c, std::ostream* os) {
    *os << m2test::quoted(c.uri);
    if (!c.valid) {
        *os << " refused";
        return;
    }
    *os << " names";
    for (auto const& node : c.nodes) *os << ' ' << m2test::quoted(node);
}

class EntityUris : public ::testing::TestWithParam<UriCase> {};

// Invalid rows must throw. Valid rows must give non-null ids whose printed texts match nodes
// exactly and in order.
TEST_P(EntityUris, AreAcceptedExactlyInTheDocumentedForm) {
    auto const& c = GetParam();
    EXPECT_EQ(UriHelper::isPubSubUri(c.uri), c.valid) << c.uri;
    EXPECT_EQ(UriHelper::isReqResUri(c.uri), c.valid) << c.uri;
    if (!c.valid) {
        EXPECT_THROW(getNodeIds(c.uri), std::invalid_argument);
        return;
    }
    auto const ids = getNodeIds(c.uri);
    std::vector<std::string> texts;
    for (auto const& id : ids) {
        // ASSERT stops at a null id, since nodeIdToString dereferences it.
        ASSERT_TRUE(id);
        texts.push_back(nodeIdToString(*id));
    }
    EXPECT_EQ(texts, c.nodes);
}

// A comma separates node ids, while %2C decodes to a comma inside an id and does not split it. A
// refused row can have no fragment or an empty one, an empty element, a query, another scheme, no
// host or a bad percent escape.
INSTANTIATE_TEST_SUITE_P(
    Table, EntityUris,
    ::testing::Values(
        UriCase{"OneNode", "opc.tcp://127.0.0.1:4840#ns=1;s=M2FloatVector6", true, {"ns=1;s=M2FloatVector6"}},
        UriCase{"WithPathAndNumericNode", "opc.tcp://host/path#ns=2;i=42", true, {"ns=2;i=42"}},
        UriCase{"SchemeInCapitals", "OPC.TCP://host:1#ns=1;s=A", true, {"ns=1;s=A"}},
        UriCase{"ObjectAndMethod", "opc.tcp://h:4840#ns=1;s=OpRpcSystemStop,ns=1;s=OpRpcSystemStop.RPC_Stop", true,
                {"ns=1;s=OpRpcSystemStop", "ns=1;s=OpRpcSystemStop.RPC_Stop"}},
        UriCase{"PercentEncodedBlankAndComma", "opc.tcp://h#ns=1;s=with%20blank%2Ccomma", true,
                {"ns=1;s=with blank,comma"}},
        UriCase{"NamespaceZero", "opc.tcp://h#i=2253", true, {"i=2253"}},
        UriCase{"ThreeNodes", "opc.tcp://h#ns=1;s=a,ns=1;s=b,ns=1;s=c", true, {"ns=1;s=a", "ns=1;s=b", "ns=1;s=c"}},
        UriCase{"NoFragment", "opc.tcp://h:4840", false, {}},
        UriCase{"EmptyFragment", "opc.tcp://h:4840#", false, {}},
        UriCase{"TrailingComma", "opc.tcp://h#ns=1;s=a,", false, {}},
        UriCase{"LeadingComma", "opc.tcp://h#,ns=1;s=a", false, {}},
        UriCase{"NotANodeId", "opc.tcp://h#garbage", false, {}},
        UriCase{"NamespaceNotANumber", "opc.tcp://h#ns=x;s=a", false, {}},
        UriCase{"WithQuery", "opc.tcp://h?q=1#ns=1;s=a", false, {}},
        UriCase{"OtherScheme", "http://h#ns=1;s=a", false, {}},
        UriCase{"NoHost", "opc.tcp://#ns=1;s=a", false, {}},
        UriCase{"BadPercentEncoding", "opc.tcp://h#ns=1;s=%zz", false, {}},
        UriCase{"NotAUri", "not a uri", false, {}}),
    m2test::CaseName());

TEST(UriHelper, EndpointIsSchemeAuthorityAndPath) {
    // endpoint keeps everything before '#', user information and path included. normalEndpoint
    // refuses user information.
    EXPECT_EQ(UriHelper::endpoint("opc.tcp://127.0.0.1:4840#ns=1;s=A"), "opc.tcp://127.0.0.1:4840");
    EXPECT_EQ(UriHelper::endpoint("opc.tcp://user@h:1/a/b#ns=1;s=A"), "opc.tcp://user@h:1/a/b");
}

TEST(NodeIdToString, IsTheStandardTextAndStable) {
    // UA_NODEID_STRING_ALLOC copies the text, which is why UA_NodeId_clear must free it. The blank
    // prints unescaped.
    UA_NodeId id = UA_NODEID_STRING_ALLOC(3, "x y");
    EXPECT_EQ(nodeIdToString(id), "ns=3;s=x y");
    EXPECT_EQ(nodeIdToString(id), nodeIdToString(id));
    UA_NodeId_clear(&id);
    EXPECT_EQ(nodeIdToString(UA_NODEID_NUMERIC(0, 85)), "i=85");
}

TEST(UnixTimestamp, ConvertsOpcUaTimeAndPicoseconds) {
    // UA_DateTime counts ticks of 100 ns. 15 * SEC / 10 is 1.5 s, -SEC / 4 is -0.25 s, and 50000
    // picoseconds is 50 ns, or 50e-9 s.
    EXPECT_DOUBLE_EQ(unixTimestamp(UA_DATETIME_UNIX_EPOCH, 0), 0.0);
    EXPECT_DOUBLE_EQ(unixTimestamp(UA_DATETIME_UNIX_EPOCH + 15 * UA_DATETIME_SEC / 10, 0), 1.5);
    EXPECT_DOUBLE_EQ(unixTimestamp(UA_DATETIME_UNIX_EPOCH - UA_DATETIME_SEC / 4, 0), -0.25);
    EXPECT_NEAR(unixTimestamp(UA_DATETIME_UNIX_EPOCH, 50000), 50e-9, 1e-15);
    // A time of today keeps 100 ns precision to within a microsecond.
    UA_DateTime const t = UA_DateTime_fromUnixTime(1700000000) + 1234567;
    EXPECT_NEAR(unixTimestamp(t, 0), 1700000000.1234567, 1e-6);
}

TEST(MaxDataTimestamp, TakesTheNewestSourceOrServerTime) {
    // The results have source time 100, server time only 300, and source time 200, so the newest
    // is 300. With just the first result it is 100. No results, or a null response, give 0.
    UA_DataValue values[3];
    for (auto& v : values) UA_DataValue_init(&v);
    values[0].hasSourceTimestamp = true;
    values[0].sourceTimestamp = UA_DateTime_fromUnixTime(100);
    values[1].hasServerTimestamp = true;  // no source time: the server's counts
    values[1].serverTimestamp = UA_DateTime_fromUnixTime(300);
    values[2].hasSourceTimestamp = true;
    values[2].sourceTimestamp = UA_DateTime_fromUnixTime(200);
    UA_ReadResponse response;
    UA_ReadResponse_init(&response);
    response.results = values;
    response.resultsSize = 3;
    EXPECT_DOUBLE_EQ(maxDataTimestamp(&response), 300.0);
    response.resultsSize = 1;
    EXPECT_DOUBLE_EQ(maxDataTimestamp(&response), 100.0);
    response.resultsSize = 0;
    EXPECT_DOUBLE_EQ(maxDataTimestamp(&response), 0.0);
    EXPECT_DOUBLE_EQ(maxDataTimestamp(nullptr), 0.0);
}

TEST(EnsureCorrectType, AcceptsOnlyDataOfTheExpectedType) {
    using binding::EnsureCorrectType;
    // A scalar, an empty array given the sentinel, and a two-element array of the expected type
    // are accepted. Refused are: another type, a variant with no type, and a typed variant with no
    // data.
    UA_Float f = 1.5f;
    UA_Float array[2] = {1, 2};
    UA_Variant scalar, wrong, emptyArray, twoFloats, noValue, arrayWithoutData;
    UA_Variant_setScalar(&scalar, &f, &UA_TYPES[UA_TYPES_FLOAT]);
    UA_Double d = 2;
    UA_Variant_setScalar(&wrong, &d, &UA_TYPES[UA_TYPES_DOUBLE]);
    UA_Variant_setArray(&emptyArray, UA_EMPTY_ARRAY_SENTINEL, 0, &UA_TYPES[UA_TYPES_FLOAT]);
    UA_Variant_setArray(&twoFloats, array, 2, &UA_TYPES[UA_TYPES_FLOAT]);
    UA_Variant_init(&noValue);
    UA_Variant_init(&arrayWithoutData);
    arrayWithoutData.type = &UA_TYPES[UA_TYPES_FLOAT];  // typed, but no data at all

    auto const* type = &UA_TYPES[UA_TYPES_FLOAT];
    EXPECT_NO_THROW(EnsureCorrectType("f", scalar, type));
    EXPECT_NO_THROW(EnsureCorrectType("f", emptyArray, type));
    EXPECT_NO_THROW(EnsureCorrectType("f", twoFloats, type));
    for (auto const* bad : {&wrong, &noValue, &arrayWithoutData}) {
        try {
            EnsureCorrectType("::m2Types::M2FloatValue0.value0", *bad, type);
            ADD_FAILURE() << "accepted";
        } catch (std::exception const& e) {
            // Each refusal message must name the field that was checked.
            EXPECT_NE(std::string(e.what()).find("::m2Types::M2FloatValue0.value0"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
