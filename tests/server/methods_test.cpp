// The interface methods, each called through a client: their declared
// arguments, the result rule, what the server records, and calls that do not
// fit.

#include "client.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using m2server::MethodSpec;
using m2server::PackageServer;
using m2server::packageTable;
using m2server::ValueSpec;
using m2test::Client;
using m2test::equal;
using m2test::makeValue;
using m2test::toString;
using m2test::valueFor;
using m2test::Variant;

// A UA_String is counted, not NUL-terminated, so the copy takes exactly `length` bytes from
// `data`.
std::string text(UA_String const& s) {
    return std::string(reinterpret_cast<char const*>(s.data), s.length);
}

// Arguments that fit the method, all non-zero except perhaps the first one:
// `first` numbers the first argument (a scalar) or its first element.
std::vector<Variant> arguments(MethodSpec const& method, long first) {
    std::vector<Variant> result;
    // Position i is seeded with 10 * i + 1, giving 1, 11, 21, ...; for a three-argument method the
    // third argument is built from 21.
    for (std::size_t i = 0; i < method.arguments.size(); ++i)
        result.push_back(valueFor(method.arguments[i], 10 * static_cast<long>(i) + 1));
    // Indexing [0] here and below assumes every method in the table declares at least one input
    // argument.
    ValueSpec const& a = method.arguments[0];
    // Only the first argument is rebuilt, in its declared type, array flag and size, so `first` =
    // 0 changes nothing else in the call.
    result[0] = makeValue(a.uaType, a.isArray(), a.arraySize, 1, {first});
    return result;
}

// Members initialise in declaration order: `method` before `methodId`, which reads it, and
// `server` before `client`, whose constructor reads `server.endpoint()`.
class MethodTest : public ::testing::TestWithParam<MethodSpec> {
protected:
    MethodSpec const& method = GetParam();
    std::string const methodId = std::string(method.interfaceName) + "." + method.methodName;
    PackageServer server;
    Client client{server.endpoint()};
};

// The method's object hangs under Objects/m2Types by Organizes references and has the string id
// "ns=1;s=<interface>". The method is its HasComponent child, with id
// "ns=1;s=<interface>.<method>".
TEST_P(MethodTest, IsAnObjectsMethodWithThePackagesArgumentsAndABooleanResult) {
    std::string const object = client.resolve(
        UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
        {{UA_NS0ID_ORGANIZES, UA_QUALIFIEDNAME(1, const_cast<char*>("m2Types"))},
         {UA_NS0ID_ORGANIZES, UA_QUALIFIEDNAME(1, const_cast<char*>(method.interfaceName))}});
    EXPECT_EQ(object, std::string("ns=1;s=") + method.interfaceName);
    EXPECT_EQ(client.resolve(m2test::nodeId(method.interfaceName),
                             {{UA_NS0ID_HASCOMPONENT, UA_QUALIFIEDNAME(1, const_cast<char*>(method.methodName))}}),
              "ns=1;s=" + methodId);

    // The InputArguments property must be an Argument array holding one entry per declared
    // argument, in declaration order.
    auto const inputs = client.readArguments(methodId, "InputArguments");
    ASSERT_TRUE(UA_Variant_hasArrayType(&inputs->value, &UA_TYPES[UA_TYPES_ARGUMENT])) << toString(inputs->value);
    ASSERT_EQ(inputs->value.arrayLength, method.arguments.size());
    for (std::size_t i = 0; i < method.arguments.size(); ++i) {
        ValueSpec const& expected = method.arguments[i];
        UA_Argument const& a = static_cast<UA_Argument const*>(inputs->value.data)[i];
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(text(a.name), expected.name);
        EXPECT_TRUE(UA_NodeId_equal(&a.dataType, &UA_TYPES[expected.uaType].typeId));
        // OPC UA value ranks: 1 marks a one-dimensional array and -1 a scalar.
        EXPECT_EQ(a.valueRank, expected.isArray() ? 1 : -1);
        if (expected.isArray()) {
            ASSERT_EQ(a.arrayDimensionsSize, 1u);
            // Arrays declare their fixed length as the single dimension.
            EXPECT_EQ(a.arrayDimensions[0], expected.arraySize);
        } else {
            EXPECT_EQ(a.arrayDimensionsSize, 0u);
        }
    }

    auto const outputs = client.readArguments(methodId, "OutputArguments");
    ASSERT_TRUE(UA_Variant_hasArrayType(&outputs->value, &UA_TYPES[UA_TYPES_ARGUMENT])) << toString(outputs->value);
    // Every method has exactly one output: a scalar Boolean named "result".
    ASSERT_EQ(outputs->value.arrayLength, 1u);
    UA_Argument const& result = *static_cast<UA_Argument const*>(outputs->value.data);
    EXPECT_EQ(text(result.name), "result");
    EXPECT_TRUE(UA_NodeId_equal(&result.dataType, &UA_TYPES[UA_TYPES_BOOLEAN].typeId));
    EXPECT_EQ(result.valueRank, -1);
}

TEST_P(MethodTest, AnswersWhetherTheFirstArgumentIsTrueLikeAndRecordsTheCall) {
    struct Case {
        char const* what;
        std::vector<Variant> arguments;
        bool result;
    };
    // The false cases keep every other argument (and element) non-zero, so
    // that only the first one can have decided.
    std::vector<Case> cases = {
        {"first argument true-like", arguments(method, 1), true},
        {"first argument zero", arguments(method, 0), false},
        {"first argument true-like again", arguments(method, 3), true},
    };
    // Array-typed first arguments get one more case: an array with no elements must answer false.
    ValueSpec const& first = method.arguments[0];
    if (first.isArray()) {
        auto empty = arguments(method, 1);
        empty[0] = makeValue(first.uaType, true, 0, 1);
        cases.push_back({"first argument an empty array", std::move(empty), false});
    }

    // Nothing is recorded before the first call. Each good call below raises the count by one and
    // stores its arguments exactly as sent.
    EXPECT_EQ(server.lastCall(method.interfaceName).count, 0u);
    std::size_t calls = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const result = client.call(method, c.arguments);
        ASSERT_EQ(result.status, UA_STATUSCODE_GOOD) << UA_StatusCode_name(result.status);
        ASSERT_EQ(result.outputs.size(), 1u);
        ASSERT_TRUE(UA_Variant_hasScalarType(&*result.outputs[0], &UA_TYPES[UA_TYPES_BOOLEAN]));
        EXPECT_EQ(*static_cast<UA_Boolean const*>(result.outputs[0]->data), c.result);

        auto const recorded = server.lastCall(method.interfaceName);
        // Pre-increment makes the expected counts 1, 2, 3 and, with the empty-array case, 4.
        EXPECT_EQ(recorded.count, ++calls);
        ASSERT_EQ(recorded.arguments.size(), c.arguments.size());
        for (std::size_t i = 0; i < c.arguments.size(); ++i)
            EXPECT_TRUE(equal(*recorded.arguments[i], *c.arguments[i]))
                << "argument " << i << ": " << toString(*recorded.arguments[i]);
    }
}

TEST_P(MethodTest, RefusesArgumentsThatDoNotFit) {
    struct Case {
        char const* what;
        std::vector<Variant> arguments;
    };
    ValueSpec const& first = method.arguments[0];
    // Picks a type that surely differs from the first argument's: Int32 when the argument is a
    // String, String otherwise.
    std::size_t const otherType = first.uaType == UA_TYPES_STRING ? UA_TYPES_INT32 : UA_TYPES_STRING;
    std::vector<Case> cases;
    auto wrongType = arguments(method, 1);
    wrongType[0] = makeValue(otherType, first.isArray(), first.arraySize, 1);
    cases.push_back({"first argument of another type", std::move(wrongType)});
    auto missing = arguments(method, 1);
    // Drops the last argument. For a one-argument method this leaves no arguments at all.
    missing.pop_back();
    cases.push_back({"one argument missing", std::move(missing)});
    auto extra = arguments(method, 1);
    extra.push_back(makeValue(UA_TYPES_BOOLEAN, false, 0, 1));
    cases.push_back({"one argument too many", std::move(extra)});
    auto shape = arguments(method, 1);
    // Swaps the shape: a scalar where an array is declared, or a two-element array where a scalar
    // is declared.
    shape[0] = first.isArray() ? makeValue(first.uaType, false, 0, 1) : makeValue(first.uaType, true, 2, 1);
    cases.push_back({first.isArray() ? "a scalar for the array" : "an array for the scalar", std::move(shape)});

    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const result = client.call(method, c.arguments);
        EXPECT_TRUE(UA_StatusCode_isBad(result.status)) << UA_StatusCode_name(result.status);
    }
    // Refused calls are never recorded, so the count is still zero after all four.
    EXPECT_EQ(server.lastCall(method.interfaceName).count, 0u);
}

// gtest rejects duplicate instance names, so naming by interface relies on each interface having
// only one method in the table.
std::string interfaceName(::testing::TestParamInfo<MethodSpec> const& info) {
    return info.param.interfaceName;
}

INSTANTIATE_TEST_SUITE_P(Package, MethodTest,
                         ::testing::ValuesIn(packageTable().methods.begin(), packageTable().methods.end()),
                         interfaceName);

TEST(Methods, AreAllOfThePackage) {
    // Pins the table's size, so adding or dropping a method has to be a deliberate change to this
    // test.
    EXPECT_EQ(packageTable().methods.size(), 23u);
}

TEST(Methods, LastCallOfAnUnknownInterfaceThrows) {
    PackageServer server;
    // Asking for an interface the table does not hold throws instead of returning an empty record.
    EXPECT_THROW(server.lastCall("NoSuchInterface"), std::out_of_range);
}

}  // namespace
