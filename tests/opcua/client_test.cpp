// The request/reply clients through the whole road: the middleware instance
// of the URI's scheme loads the mapping library and calls its Client
// factory, which takes the URI, the QoS and the properties; the calls reach
// the package's OPC UA server with their arguments in type and order.

#include "clients.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <case_names.hpp>
#include <m2Types/PackageLists.hpp>
#include <zeb/typeTraits.hpp>

extern "C" {
::m2Types::OpRpcSystemStopSync* generated_opcua_Client_m2Types_OpRpcSystemStopSync(
    std::string const&, std::vector<std::shared_ptr<::orv::zeb::rr::qos::QoS>> const&,
    ::orv::zeb::Zeb::Properties const&, std::shared_ptr<::orv::zeb::opcua::detail::OpcUaZeb> const&);
::m2Types::OpRpcSystemStopAsync* generated_opcua_Client_m2Types_OpRpcSystemStopAsync(
    std::string const&, std::vector<std::shared_ptr<::orv::zeb::rr::qos::QoS>> const&,
    ::orv::zeb::Zeb::Properties const&, std::shared_ptr<::orv::zeb::opcua::detail::OpcUaZeb> const&);
}

namespace {

using namespace m2test::clients;

// --- arguments: what a call sends, and what the server must have seen ---

// One argument as the server should record it: its type, array or not, and
// its values as doubles.
struct Expected {
    UA_DataType const* type;
    bool array;
    std::vector<double> values;
};

// Reads element i of a variant as a double, by the kind of its data type; only the five kinds the
// package's arguments use are handled, and others throw logic_error. For a scalar, i must be 0.
double numberAt(UA_Variant const& v, std::size_t i) {
    switch (v.type->typeKind) {
    case UA_DATATYPEKIND_BOOLEAN: return static_cast<UA_Boolean const*>(v.data)[i];
    case UA_DATATYPEKIND_BYTE: return static_cast<UA_Byte const*>(v.data)[i];
    case UA_DATATYPEKIND_INT16: return static_cast<UA_Int16 const*>(v.data)[i];
    case UA_DATATYPEKIND_FLOAT: return static_cast<UA_Float const*>(v.data)[i];
    case UA_DATATYPEKIND_DOUBLE: return static_cast<UA_Double const*>(v.data)[i];
    default: throw std::logic_error("unexpected argument type");
    }
}

// The arguments of one call: argument k is `first` when k is 0 and a value
// of its own (k + 2, array elements k + j + 0.5) otherwise, so that the
// server's record shows both type and order.
class Arguments {
public:
    // Keeps the method's spec, whose argument array sizes make uses to build vectors, and the
    // value for argument 0.
    Arguments(std::string const& iface, bool first) : spec_(methodOf(iface)), first_(first) {}

    // Returns the value for parameter k of type P and records in expected_ what the server should
    // see for it; calls must come in argument order, since expected_ is only appended to.
    template <class P>
    std::decay_t<P> make(std::size_t k) {
        using V = std::decay_t<P>;
        if constexpr (std::is_same_v<V, bool>) {
            // The bool case comes before the arithmetic one because bool is arithmetic too;
            // argument 0 carries first_, and any other bool is true.
            bool const value = k == 0 ? first_ : true;
            expected_.push_back({&UA_TYPES[UA_TYPES_BOOLEAN], false, {double(value)}});
            return value;
        } else if constexpr (std::is_arithmetic_v<V>) {
            // For example, k = 1 gives 3 and k = 2 gives 4; argument 0 gives 1 or 0.
            V const value = k == 0 ? V(first_ ? 1 : 0) : V(k + 2);
            expected_.push_back({typeOf<V>(), false, {double(value)}});
            return value;
        } else {
            using E = std::remove_const_t<typename V::value_type>;
            // The length comes from the method's spec, so the vector has the size the server
            // expects.
            std::size_t const n = spec_.arguments[k].arraySize;
            orv::zeb::shared_vector<E> values(n);
            Expected e{typeOf<E>(), true, {}};
            for (std::size_t j = 0; j < n; ++j) {
                // For example, k = 1 gives 1.5, 2.5, 3.5 and so on; for argument 0 the first
                // element is 1 or 0, and the rest start at 1.5.
                values.data()[j] = k == 0 && j == 0 ? E(first_ ? 1 : 0) : E(double(k + j) + 0.5);
                // The value is read back after conversion to E, so the record matches what is sent
                // even where E narrows it.
                e.values.push_back(double(values.data()[j]));
            }
            expected_.push_back(e);
            // freeze turns the filled vector into the const-element vector the method takes.
            return orv::zeb::freeze(std::move(values));
        }
    }

    // Compares the server's record of the last call with what was sent.
    void check(m2server::PackageServer::MethodCall const& call) const {
        // The counts are compared first, so the indexing below stays within both lists.
        ASSERT_EQ(call.arguments.size(), expected_.size());
        for (std::size_t k = 0; k < expected_.size(); ++k) {
            UA_Variant const& got = *call.arguments[k];
            Expected const& want = expected_[k];
            // UA_TYPES entries are compared by address, which names the type exactly.
            ASSERT_EQ(got.type, want.type) << "argument " << k;
            ASSERT_EQ(!UA_Variant_isScalar(&got), want.array) << "argument " << k;
            // A scalar counts as one value.
            std::size_t const n = want.array ? got.arrayLength : 1;
            ASSERT_EQ(n, want.values.size()) << "argument " << k;
            for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(numberAt(got, j), want.values[j]) << "argument " << k;
        }
    }

private:
    // Each failing if constexpr falls through to the next; bool is not listed because make handles
    // it on its own, and any other type yields nullptr.
    template <class T>
    static UA_DataType const* typeOf() {
        if constexpr (std::is_same_v<T, unsigned char>) return &UA_TYPES[UA_TYPES_BYTE];
        if constexpr (std::is_same_v<T, short>) return &UA_TYPES[UA_TYPES_INT16];
        if constexpr (std::is_same_v<T, float>) return &UA_TYPES[UA_TYPES_FLOAT];
        if constexpr (std::is_same_v<T, double>) return &UA_TYPES[UA_TYPES_DOUBLE];
        return nullptr;
    }

    m2server::MethodSpec const& spec_;
    bool first_;
    // One entry per argument, in the order make was called.
    std::vector<Expected> expected_;
};

// Calls `method` on `client` with made-up arguments, in order.
template <class C, class R, class... P, std::size_t... K>
R callWith(C& client, R (C::*method)(P...), Arguments& arguments, std::index_sequence<K...>) {
    // Braces: the arguments are made in order.
    std::tuple<std::decay_t<P>...> const values{arguments.make<P>(K)...};
    // Passes the stored values in the same order they were made.
    return (client.*method)(std::get<K>(values)...);
}
// The method pointer may belong to a base B of the client type, as with the interface's own member
// on a Sync client; callWith is instantiated for B, so the client binds as a B.
template <class C, class B, class R, class... P>
R call(C& client, R (B::*method)(P...), Arguments& arguments) {
    return callWith<B>(client, method, arguments, std::index_sequence_for<P...>());
}

// --- every method of every interface, sync and async ---

struct InterfaceCase {
    std::string name;
    std::function<void(Clients&, m2server::PackageServer&, orv::zeb::WexFactory&, std::string const&)> run;
};
void PrintTo(InterfaceCase const& c, std::ostream* os) {
    *os << c.name;
}

// The case gets a sync and an async client from the factory for the URI and calls the method on
// each, with argument 0 first true, then false. It checks both the returned value, which must
// equal that argument, and the server's record.
template <class Sync, class Async, class Method, class AsyncMethod>
InterfaceCase interfaceCase(std::string const& name, Method method, AsyncMethod asyncMethod) {
    return {name, [name, method, asyncMethod](Clients&, m2server::PackageServer& server,
                                              orv::zeb::WexFactory& factory, std::string const& uri) {
                auto sync = factory.getClient<Sync>(uri, {}, {});
                auto async = factory.getClient<Async>(uri, {}, {});
                ASSERT_TRUE(sync && async);
                // Connected first: a slow machine's connection may take
                // longer than a call's submit time (1 s).
                ASSERT_EQ(sync->asyncConnect().wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
                for (bool const first : {true, false}) {
                    Arguments sent(name, first);
                    EXPECT_EQ(call(*sync, method, sent), first) << "sync, first argument " << first;
                    // lastCall is read right after each call, so it holds this call's arguments.
                    sent.check(server.lastCall(name));

                    Arguments sentAsync(name, first);
                    boost::future<bool> result = call(*async, asyncMethod, sentAsync);
                    ASSERT_EQ(result.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
                    EXPECT_EQ(result.get(), first) << "async, first argument " << first;
                    sentAsync.check(server.lastCall(name));
                }
                // Two values, each sent sync and async: four calls.
                EXPECT_EQ(server.lastCall(name).count, 4u);
            }};
}

std::vector<InterfaceCase> interfaceCases() {
// For I = OpRpcSystemStop and M = RPC_Stop this gives the OpRpcSystemStopSync and
// OpRpcSystemStopAsync client types, with &m2Types::OpRpcSystemStop::RPC_Stop and
// &m2Types::AsyncOpRpcSystemStop::RPC_Stop.
#define M2_CASE(I, M)                                                                                     \
    interfaceCase<m2Types::I##Sync, m2Types::I##Async>(#I, &m2Types::I::M, &m2Types::Async##I::M)
    // One case for each entry that M2TYPES_METHODS passes to M2_CASE.
    return {M2TYPES_METHODS(M2_CASE)};
#undef M2_CASE
}

class EveryInterface : public Clients, public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(EveryInterface, CallsItsMethodSyncAndAsyncWithArgumentsInTypeAndOrder) {
    GetParam().run(*this, server, factory, uriOf(GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(Package, EveryInterface, ::testing::ValuesIn(interfaceCases()), m2test::CaseName());

TEST(EveryInterfaceTable, CoversThePackage) {
    // Both tables have 23 entries, the count of the package's interfaces.
    EXPECT_EQ(interfaceCases().size(), 23u);
    EXPECT_EQ(m2server::packageTable().methods.size(), 23u);
}

TEST_F(Clients, BuiltInTestSendsByteAndTwoInt16InOrder) {
    auto c = client<m2Types::OpRpcSystemBuiltInTestSync>("OpRpcSystemBuiltInTest");
    // 7 as the byte, -1 to show that the Int16 keeps its sign, and 300, which no byte can hold.
    EXPECT_TRUE(c->RPC_BuiltInTest(7, -1, 300));
    auto const call = server.lastCall("OpRpcSystemBuiltInTest");
    ASSERT_EQ(call.arguments.size(), 3u);
    EXPECT_EQ(call.arguments[0]->type, &UA_TYPES[UA_TYPES_BYTE]);
    EXPECT_EQ(*static_cast<UA_Byte const*>(call.arguments[0]->data), 7);
    EXPECT_EQ(call.arguments[1]->type, &UA_TYPES[UA_TYPES_INT16]);
    EXPECT_EQ(*static_cast<UA_Int16 const*>(call.arguments[1]->data), -1);
    EXPECT_EQ(call.arguments[2]->type, &UA_TYPES[UA_TYPES_INT16]);
    EXPECT_EQ(*static_cast<UA_Int16 const*>(call.arguments[2]->data), 300);
}

// A vector that views elements 2 to 7 of a buffer of 10.
struct View : orv::zeb::shared_vector<double const> {
    // Passes the buffer, offset, count and capacity straight to shared_vector's constructor.
    View(std::shared_ptr<double[]> buffer, std::size_t offset, std::size_t count, std::size_t capacity)
        : shared_vector(std::move(buffer), offset, count, capacity) {}
};

TEST_F(Clients, AVectorViewingPartOfABufferSendsOnlyItsView) {
    std::shared_ptr<double[]> buffer(new double[10]);
    for (int i = 0; i < 10; ++i) buffer[i] = 10 + i;
    // With offset 2 and count 6, the view holds 12 to 17.
    orv::zeb::shared_vector<double const> const view = View(buffer, 2, 6, 10);
    auto c = client<m2Types::PsRpcLegPositionSetpointAsync>("PsRpcLegPositionSetpoint");
    auto result = c->RPC_LegPositionSetpoint(view);
    ASSERT_EQ(result.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    EXPECT_TRUE(result.get());
    auto const call = server.lastCall("PsRpcLegPositionSetpoint");
    ASSERT_EQ(call.arguments.size(), 1u);
    ASSERT_EQ(call.arguments[0]->arrayLength, 6u);
    // Only the six viewed values reach the server: 12.0 up to 17.0.
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(numberAt(*call.arguments[0], j), 12.0 + j);
}

TEST_F(Clients, AMissingMethodFailsTheCallWithTheServersStatus) {
    // The object node exists, but the method node named in the second id does not.
    std::string const uri = server.endpoint() + "#ns=1;s=OpRpcSystemStop,ns=1;s=OpRpcSystemStop.NoSuchMethod";
    auto c = factory.getClient<m2Types::OpRpcSystemStopSync>(uri, {}, {});
    std::string const message = messageOf<std::runtime_error>([&] { c->RPC_Stop(true); });
    EXPECT_EQ(message.rfind("RPC call failed: Bad", 0), 0u) << message;
    // A second call fails with the same message: the failure leaves the client as it was.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { c->RPC_Stop(true); }), message);
}

TEST_F(Clients, GetZebReturnsTheMiddlewareInstanceBeforeAndAfterClose) {
    auto sync = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop");
    auto async = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop");
    // getZeb must return this same instance before and after close.
    auto const zeb = opcUaZeb();
    EXPECT_EQ(sync->getZeb(), zeb);
    EXPECT_EQ(async->getZeb(), zeb);
    sync->close();
    async->close();
    EXPECT_EQ(sync->getZeb(), zeb);
    EXPECT_EQ(async->getZeb(), zeb);
}

// --- construction ---

struct BadUri {
    std::string name;
    std::string fragment;  // after the endpoint; "<uri>" stands for the whole URI
    std::string message;   // "<uri>" stands for the whole URI
};
void PrintTo(BadUri const& c, std::ostream* os) {
    *os << c.name << ": " << m2test::quoted(c.fragment);
}

class RefusedUri : public Clients, public ::testing::WithParamInterface<BadUri> {};

TEST_P(RefusedUri, FailsBothFactoriesAndLeavesTheMiddlewareAsItWas) {
    std::string const uri = server.endpoint() + GetParam().fragment;
    std::string message = GetParam().message;
    // Five characters, the length of "<uri>".
    if (auto at = message.find("<uri>"); at != std::string::npos) message.replace(at, 5, uri);
    auto const zeb = opcUaZeb();
    // Taken before construction, so the check afterwards shows that a refused URI left no
    // reference to the instance behind.
    long const uses = zeb.use_count();
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { factory.getClient<m2Types::OpRpcSystemStopSync>(uri, {}, {}); }),
              message);
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { factory.getClient<m2Types::OpRpcSystemStopAsync>(uri, {}, {}); }),
              message);
    EXPECT_EQ(zeb.use_count(), uses);
}

// NoFragment has no node ids, the second case has a node id with an unknown identifier letter, one
// and three ids are odd counts, and two pairs name more methods than the interface's one.
INSTANTIATE_TEST_SUITE_P(
    Uris, RefusedUri,
    ::testing::Values(
        BadUri{"NoFragment", "", "URI is not request/response URI. Uri:<uri>"},
        BadUri{"NodeIdThatDoesNotParse", "#ns=1;q=Stop,ns=1;s=X", "URI is not request/response URI. Uri:<uri>"},
        BadUri{"OneNodeId", "#ns=1;s=OpRpcSystemStop",
               "even number of node IDs expected in URI fragment, n pairs of (objectId, methodId)"},
        BadUri{"ThreeNodeIds", "#ns=1;s=A,ns=1;s=B,ns=1;s=C",
               "even number of node IDs expected in URI fragment, n pairs of (objectId, methodId)"},
        BadUri{"TwoPairs", "#ns=1;s=A,ns=1;s=B,ns=1;s=C,ns=1;s=D",
               "interface has 1 methods, but 2 methods specified in URI"}),
    m2test::CaseName());

TEST_F(Clients, AUriOfAnotherSchemeIsNoRequestReplyUri) {
    // Called straight at the factory function, so the scheme check in the client itself refuses
    // the http URI.
    std::string const uri = "http://127.0.0.1:1#ns=1;s=A,ns=1;s=B";
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  generated_opcua_Client_m2Types_OpRpcSystemStopSync(uri, {}, {}, opcUaZeb());
              }),
              "URI is not request/response URI. Uri:" + uri);
}

TEST_F(Clients, NoMiddlewareInstanceIsRefused) {
    std::string const uri = uriOf("OpRpcSystemStop");
    std::string const message = "no middleware instance given for Uri:" + uri;
    // Both factory functions must refuse a null instance with the same message.
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { generated_opcua_Client_m2Types_OpRpcSystemStopSync(uri, {}, {}, nullptr); }),
              message);
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { generated_opcua_Client_m2Types_OpRpcSystemStopAsync(uri, {}, {}, nullptr); }),
              message);
}

// Shows the members that construction sets.
struct Probe : generated::opcua::m2Types::OpRpcSystemStopAsyncImpl {
    using Entity = orv::zeb::opcua::detail::rr::ClientEntity<m2Types::OpRpcSystemStopAsync>;
    // A mem-initializer can name Entity here only because it is a virtual base, which the most
    // derived class constructs; both bases get the same arguments.
    Probe(std::string const& uri, QoSList const& qos, orv::zeb::Zeb::Properties const& properties,
          std::shared_ptr<OpcUaZeb> const& zeb)
        : Entity(uri, qos, properties, zeb), OpRpcSystemStopAsyncImpl(uri, qos, properties, zeb) {}
    using Entity::methods;
    using Entity::replyTimeoutMs;
    using Entity::submitTimeoutMs;
};

struct PropertyCase {
    std::string name;
    std::string value;
    long submitTimeoutMs;  // -1000000: refused
};
void PrintTo(PropertyCase const& c, std::ostream* os) {
    *os << c.name << ": " << m2test::quoted(c.value);
}

class SubmitTimeoutProperty : public Clients, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(SubmitTimeoutProperty, IsReadAsAnInt) {
    orv::zeb::Zeb::Properties const properties{{"opc.asyncCallSubmitTimeoutMs", GetParam().value}};
    auto const zeb = opcUaZeb();
    long const uses = zeb.use_count();
    // -1000000 marks a value that must be refused, by the constructor and by the factory alike.
    if (GetParam().submitTimeoutMs == -1000000) {
        std::string const message =
            "invalid value for ZEB property \"opc.asyncCallSubmitTimeoutMs\": " + GetParam().value;
        EXPECT_EQ(messageOf<std::runtime_error>([&] { Probe(uriOf("OpRpcSystemStop"), {}, properties, zeb); }),
                  message);
        EXPECT_EQ(messageOf<std::runtime_error>([&] {
                      factory.getClient<m2Types::OpRpcSystemStopSync>(uriOf("OpRpcSystemStop"), {}, properties);
                  }),
                  message);
        // The refused construction holds no reference to the instance afterwards.
        EXPECT_EQ(zeb.use_count(), uses);
    } else {
        Probe const probe(uriOf("OpRpcSystemStop"), {}, properties, zeb);
        EXPECT_EQ(probe.submitTimeoutMs, GetParam().submitTimeoutMs);
    }
}

// A leading plus is read, but a leading blank or a decimal point is not, and 2147483648, one past
// the 32-bit int maximum, is out of range.
INSTANTIATE_TEST_SUITE_P(Values, SubmitTimeoutProperty,
                         ::testing::Values(PropertyCase{"Plain", "250", 250}, PropertyCase{"Negative", "-5", -5},
                                           PropertyCase{"Plus", "+7", 7}, PropertyCase{"Empty", "", -1000000},
                                           PropertyCase{"Decimal", "1.5", -1000000},
                                           PropertyCase{"LeadingBlank", " 1", -1000000},
                                           PropertyCase{"BeyondInt", "2147483648", -1000000}),
                         m2test::CaseName());

TEST_F(Clients, ConstructionTakesTheNodeIdsTheDefaultsAndTheReplyTime) {
    auto const zeb = opcUaZeb();
    Probe const plain(uriOf("OpRpcSystemStop"), {}, {}, zeb);
    // Without properties the submit timeout is 1000 ms, and without a reply-time QoS the reply
    // timeout is 0.
    EXPECT_EQ(plain.submitTimeoutMs, 1000);
    EXPECT_EQ(plain.replyTimeoutMs, 0);
    ASSERT_EQ(plain.methods.size(), 1u);
    // The node id's string is not NUL-terminated, so it is built from its data and length.
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(plain.methods[0].objectId.identifier.string.data),
                          plain.methods[0].objectId.identifier.string.length),
              "OpRpcSystemStop");
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(plain.methods[0].methodId.identifier.string.data),
                          plain.methods[0].methodId.identifier.string.length),
              "OpRpcSystemStop.RPC_Stop");
    // 5000 ms is kept; 2147483647 ms and milliseconds::max both come out as 0, the same as no
    // reply time.
    struct {
        std::chrono::milliseconds replyTime;
        long expected;
    } const cases[] = {{5000ms, 5000}, {0ms, 0}, {2147483647ms, 0}, {std::chrono::milliseconds::max(), 0}};
    for (auto const& c : cases)
        EXPECT_EQ(Probe(uriOf("OpRpcSystemStop"), replyTime(c.replyTime), {}, zeb).replyTimeoutMs, c.expected)
            << c.replyTime.count();
}

}  // namespace
