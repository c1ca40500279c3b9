// The structure variables, each seen through a client: where they are, their
// attributes, their initial value, writes that fit and writes that do not.

#include "client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using m2server::PackageServer;
using m2server::packageTable;
using m2server::ValueSpec;
using m2test::Client;
using m2test::equal;
using m2test::good;
using m2test::makeValue;
using m2test::toString;
using m2test::valueFor;
using m2test::Variant;

class VariableTest : public ::testing::TestWithParam<ValueSpec> {
protected:
    // The members are initialised in declaration order: spec comes from the test parameter, name
    // and type are derived from it, and client needs server's endpoint, so server must stay
    // declared before client.
    ValueSpec const& spec = GetParam();
    std::string const name = spec.name;
    // The spec's uaType is an index into UA_TYPES; that entry's typeId and memSize are what the
    // tests below compare against and step by.
    UA_DataType const* type = &UA_TYPES[spec.uaType];
    PackageServer server;
    Client client{server.endpoint()};
};

TEST_P(VariableTest, IsAWritableVariableOfItsTypeInThePackageFolder) {
    // Browses from the Objects folder through an Organizes reference to "m2Types" and then to the
    // variable, both browse names in namespace 1, and expects the string node id "ns=1;s=" plus
    // the variable's name. The const_cast is needed only because UA_QUALIFIEDNAME takes a
    // non-const char pointer.
    EXPECT_EQ(client.resolve(UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                             {{UA_NS0ID_ORGANIZES, UA_QUALIFIEDNAME(1, const_cast<char*>("m2Types"))},
                              {UA_NS0ID_ORGANIZES, UA_QUALIFIEDNAME(1, const_cast<char*>(spec.name))}}),
              "ns=1;s=" + name);

    auto const dataType = client.read(m2test::nodeId(name), UA_ATTRIBUTEID_DATATYPE);
    ASSERT_TRUE(good(*dataType));
    ASSERT_TRUE(UA_Variant_hasScalarType(&dataType->value, &UA_TYPES[UA_TYPES_NODEID]));
    EXPECT_TRUE(UA_NodeId_equal(static_cast<UA_NodeId const*>(dataType->value.data), &type->typeId))
        << toString(dataType->value);

    auto const valueRank = client.read(m2test::nodeId(name), UA_ATTRIBUTEID_VALUERANK);
    ASSERT_TRUE(UA_Variant_hasScalarType(&valueRank->value, &UA_TYPES[UA_TYPES_INT32]));
    // In OPC UA, a value rank of 1 means a one-dimensional array and -1 means a scalar.
    EXPECT_EQ(*static_cast<UA_Int32 const*>(valueRank->value.data), spec.isArray() ? 1 : -1);

    auto const dimensions = client.read(m2test::nodeId(name), UA_ATTRIBUTEID_ARRAYDIMENSIONS);
    ASSERT_TRUE(good(*dimensions));
    if (spec.isArray()) {
        ASSERT_TRUE(UA_Variant_hasArrayType(&dimensions->value, &UA_TYPES[UA_TYPES_UINT32]));
        ASSERT_EQ(dimensions->value.arrayLength, 1u);
        EXPECT_EQ(*static_cast<UA_UInt32 const*>(dimensions->value.data), spec.arraySize);
    } else {
        // A scalar has no array dimensions, so the variant read back must be empty.
        EXPECT_EQ(dimensions->value.arrayLength, 0u) << toString(dimensions->value);
    }

    auto const access = client.read(m2test::nodeId(name), UA_ATTRIBUTEID_USERACCESSLEVEL);
    ASSERT_TRUE(UA_Variant_hasScalarType(&access->value, &UA_TYPES[UA_TYPES_BYTE]));
    auto const level = *static_cast<UA_Byte const*>(access->value.data);
    // Both the read bit and the write bit must be set in the user access level, not just one of
    // them.
    EXPECT_TRUE(level & UA_ACCESSLEVELMASK_READ);
    EXPECT_TRUE(level & UA_ACCESSLEVELMASK_WRITE);
}

TEST_P(VariableTest, StartsAtZero) {
    auto const value = client.read(name);
    ASSERT_TRUE(good(*value));
    UA_Variant const& v = value->value;
    ASSERT_EQ(v.type, type) << toString(v);
    if (spec.isArray()) {
        ASSERT_FALSE(UA_Variant_isScalar(&v));
        ASSERT_EQ(v.arrayLength, spec.arraySize);
    } else {
        ASSERT_TRUE(UA_Variant_isScalar(&v));
    }
    // UA_new yields a zero-initialised instance of the type, which serves as the reference value
    // for every non-string element.
    void* zero = UA_new(type);
    for (std::size_t k = 0; k < (spec.isArray() ? spec.arraySize : 1u); ++k) {
        // Elements are laid out memSize bytes apart; for a scalar the loop runs once, with k equal
        // to 0.
        void const* element = static_cast<char const*>(v.data) + k * type->memSize;
        if (type == &UA_TYPES[UA_TYPES_STRING]) {  // "", not a null string
            auto const& s = *static_cast<UA_String const*>(element);
            EXPECT_TRUE(s.length == 0 && s.data != nullptr) << "element " << k << " of " << toString(v);
        } else {
            EXPECT_EQ(UA_order(element, zero, type), UA_ORDER_EQ) << "element " << k << " of " << toString(v);
        }
    }
    UA_delete(zero, type);
}

TEST_P(VariableTest, KeepsAClientsWriteWithItsSourceTimestamp) {
    Variant const value = valueFor(spec, 3);
    UA_DataValue written;
    UA_DataValue_init(&written);
    written.value = *value;
    written.hasValue = true;
    // UA_DateTime counts 100 ns ticks, so adding 1234567 puts the timestamp 0.1234567 s past the
    // whole second. The picoseconds field adds finer precision that must also survive the round
    // trip.
    written.sourceTimestamp = UA_DateTime_fromUnixTime(1700000000) + 1234567;
    written.hasSourceTimestamp = true;
    written.sourcePicoseconds = 4321;
    written.hasSourcePicoseconds = true;
    ASSERT_EQ(client.write(name, written), UA_STATUSCODE_GOOD);

    auto const seenByClient = client.read(name);
    auto const seenByServer = server.read(name);
    // The written value and both source time fields must come back the same whether they are read
    // over the wire or directly from the server.
    for (UA_DataValue const* seen : {seenByClient.get(), seenByServer.get()}) {
        ASSERT_TRUE(good(*seen));
        EXPECT_TRUE(equal(seen->value, *value)) << toString(seen->value) << " vs " << toString(*value);
        EXPECT_TRUE(seen->hasSourceTimestamp);
        EXPECT_EQ(seen->sourceTimestamp, written.sourceTimestamp);
        EXPECT_TRUE(seen->hasSourcePicoseconds);
        EXPECT_EQ(seen->sourcePicoseconds, written.sourcePicoseconds);
    }
}

TEST_P(VariableTest, ShowsClientsWhatTheServerWrites) {
    Variant const value = valueFor(spec, 7);
    server.write(name, *value);
    auto const seen = client.read(name);
    ASSERT_TRUE(good(*seen));
    EXPECT_TRUE(equal(seen->value, *value)) << toString(seen->value);
}

// A kind of bad value: `what` labels its failure messages through SCOPED_TRACE, and `make` builds
// that value for the spec under test.
struct Misfit {
    char const* what;
    std::function<Variant(ValueSpec const&)> make;
};

TEST_P(VariableTest, RefusesValuesThatDoNotFit) {
    // Picks String, or Int32 when the variable is itself a string, so the "another type" value
    // never has the variable's own type.
    std::size_t const otherType = spec.uaType == UA_TYPES_STRING ? UA_TYPES_INT32 : UA_TYPES_STRING;
    std::vector<Misfit> misfits = {
        {"another type", [&](ValueSpec const& s) { return makeValue(otherType, s.isArray(), s.arraySize, 1); }},
        {"no value", [](ValueSpec const&) { return Variant(); }},
    };
    if (spec.isArray()) {
        misfits.push_back({"one element fewer", [](ValueSpec const& s) {
                               return makeValue(s.uaType, true, s.arraySize - 1, 1);
                           }});
        misfits.push_back({"one element more", [](ValueSpec const& s) {
                               return makeValue(s.uaType, true, s.arraySize + 1, 1);
                           }});
        misfits.push_back({"an empty array", [](ValueSpec const& s) { return makeValue(s.uaType, true, 0, 1); }});
        misfits.push_back({"a scalar", [](ValueSpec const& s) { return makeValue(s.uaType, false, 0, 1); }});
    } else {
        misfits.push_back({"an array of one", [](ValueSpec const& s) { return makeValue(s.uaType, true, 1, 1); }});
    }

    // Read once before any write; after every refused write, the value must still equal this
    // snapshot.
    auto const before = client.read(name);
    for (auto const& misfit : misfits) {
        SCOPED_TRACE(misfit.what);
        Variant const value = misfit.make(spec);
        UA_StatusCode const status = client.write(name, *value);
        EXPECT_TRUE(UA_StatusCode_isBad(status)) << UA_StatusCode_name(status);
        // The "no value" variant has a null type and is only sent through the client; server.write
        // is expected to throw only for the typed misfits.
        if (value->type) {
            EXPECT_THROW(server.write(name, *value), std::runtime_error);
        }
        auto const after = client.read(name);
        EXPECT_TRUE(equal(after->value, before->value)) << toString(after->value);
    }
}

// Each test instance is named after its variable, for example
// VariableTest.StartsAtZero/M2FloatVector6.
std::string variableName(::testing::TestParamInfo<ValueSpec> const& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Package, VariableTest,
                         ::testing::ValuesIn(packageTable().variables.begin(), packageTable().variables.end()),
                         variableName);

TEST(Variables, AreAllOfThePackage) {
    // If variables are added to or removed from the package table, this count has to change with
    // it.
    EXPECT_EQ(packageTable().variables.size(), 24u);
    EXPECT_STREQ(packageTable().packageName, "m2Types");
}

TEST(Variables, ReadAnIndexRangeButRefuseWritingOne) {
    PackageServer server;
    Client client(server.endpoint());
    server.write("M2FloatVector6", *makeValue(UA_TYPES_FLOAT, true, 6, 0));  // 0, 0.25, 0.5, ...

    // With elements 0, 0.25, 0.5, and so on, the index range "1:2" selects elements 1 and 2. The
    // test expects these to equal the two-element value makeValue builds from 1.
    auto const slice = client.read(m2test::nodeId("M2FloatVector6"), UA_ATTRIBUTEID_VALUE, "1:2");
    ASSERT_TRUE(good(*slice));
    EXPECT_TRUE(equal(slice->value, *makeValue(UA_TYPES_FLOAT, true, 2, 1))) << toString(slice->value);

    // Writing through an index range must be refused as a whole, leaving all six elements exactly
    // as the server wrote them.
    UA_StatusCode const status = client.write("M2FloatVector6", *makeValue(UA_TYPES_FLOAT, true, 2, 9), "1:2");
    EXPECT_TRUE(UA_StatusCode_isBad(status)) << UA_StatusCode_name(status);
    EXPECT_TRUE(equal(client.read("M2FloatVector6")->value, *makeValue(UA_TYPES_FLOAT, true, 6, 0)));
}

TEST(Variables, LiveInTheServersOwnNamespace) {
    PackageServer server;
    Client client(server.endpoint());
    auto const namespaces = client.read(UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY));
    ASSERT_TRUE(UA_Variant_hasArrayType(&namespaces->value, &UA_TYPES[UA_TYPES_STRING]));
    ASSERT_GE(namespaces->value.arrayLength, 2u);
    // Namespace index 1 is the one the variables' node ids use ("ns=1"), so its URI must be the
    // server's own.
    UA_String const& uri = static_cast<UA_String const*>(namespaces->value.data)[1];
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(uri.data), uri.length), "urn:m2types:server");
}

}  // namespace
