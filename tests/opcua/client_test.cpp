// The request/reply clients through the whole road: the middleware instance
// of the URI's scheme loads the mapping library and calls its Client
// factory; the calls reach the package's OPC UA server.

#include <generated/M2OpcUaClients.hpp>
#include <generated/M2OpcUaImpl.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <case_names.hpp>
#include <expect.hpp>
#include <m2Types/PackageLists.hpp>
#include <m2server/PackageServer.hpp>
#include <m2server/PackageTable.hpp>
#include <watchdog.hpp>
#include <zeb/exceptions.hpp>
#include <zeb/qos.hpp>
#include <zeb/typeTraits.hpp>
#include <zeb/zeb.hpp>

extern "C" {
::m2Types::OpRpcSystemStopSync* generated_opcua_Client_m2Types_OpRpcSystemStopSync(
    std::string const&, std::vector<std::shared_ptr<::orv::zeb::rr::qos::QoS>> const&,
    ::orv::zeb::Zeb::Properties const&, std::shared_ptr<::orv::zeb::opcua::detail::OpcUaZeb> const&);
::m2Types::OpRpcSystemStopAsync* generated_opcua_Client_m2Types_OpRpcSystemStopAsync(
    std::string const&, std::vector<std::shared_ptr<::orv::zeb::rr::qos::QoS>> const&,
    ::orv::zeb::Zeb::Properties const&, std::shared_ptr<::orv::zeb::opcua::detail::OpcUaZeb> const&);
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orv::zeb::IllegalStateException;
using orv::zeb::TimeoutException;
using orv::zeb::opcua::detail::OpcUaZeb;
using QoSList = std::vector<std::shared_ptr<orv::zeb::rr::qos::QoS>>;
using orv::zeb::opcua::detail::rr::CallFuture;
using orv::zeb::opcua::detail::rr::CallReply;

using m2test::messageOf;

constexpr char const* closedMessage = "request/reply client closed";
constexpr char const* timeoutMessage = "timeout when waiting for data";

QoSList replyTime(std::chrono::milliseconds duration) {
    return {std::make_shared<orv::zeb::rr::qos::ReplyTime>(duration)};
}

m2server::MethodSpec const& methodOf(std::string const& iface) {
    for (auto const& m : m2server::packageTable().methods)
        if (iface == m.interfaceName) return m;
    throw std::out_of_range(iface);
}

std::string fragmentOf(std::string const& iface) {
    auto const& m = methodOf(iface);
    return std::string("#ns=1;s=") + m.interfaceName + ",ns=1;s=" + m.interfaceName + "." + m.methodName;
}

// --- arguments: what a call sends, and what the server must have seen ---

// One argument as the server should record it: its type, array or not, and
// its values as doubles.
struct Expected {
    UA_DataType const* type;
    bool array;
    std::vector<double> values;
};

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
    Arguments(std::string const& iface, bool first) : spec_(methodOf(iface)), first_(first) {}

    template <class P>
    std::decay_t<P> make(std::size_t k) {
        using V = std::decay_t<P>;
        if constexpr (std::is_same_v<V, bool>) {
            bool const value = k == 0 ? first_ : true;
            expected_.push_back({&UA_TYPES[UA_TYPES_BOOLEAN], false, {double(value)}});
            return value;
        } else if constexpr (std::is_arithmetic_v<V>) {
            V const value = k == 0 ? V(first_ ? 1 : 0) : V(k + 2);
            expected_.push_back({typeOf<V>(), false, {double(value)}});
            return value;
        } else {
            using E = std::remove_const_t<typename V::value_type>;
            std::size_t const n = spec_.arguments[k].arraySize;
            orv::zeb::shared_vector<E> values(n);
            Expected e{typeOf<E>(), true, {}};
            for (std::size_t j = 0; j < n; ++j) {
                values.data()[j] = k == 0 && j == 0 ? E(first_ ? 1 : 0) : E(double(k + j) + 0.5);
                e.values.push_back(double(values.data()[j]));
            }
            expected_.push_back(e);
            return orv::zeb::freeze(std::move(values));
        }
    }

    // Compares the server's record of the last call with what was sent.
    void check(m2server::PackageServer::MethodCall const& call) const {
        ASSERT_EQ(call.arguments.size(), expected_.size());
        for (std::size_t k = 0; k < expected_.size(); ++k) {
            UA_Variant const& got = *call.arguments[k];
            Expected const& want = expected_[k];
            ASSERT_EQ(got.type, want.type) << "argument " << k;
            ASSERT_EQ(!UA_Variant_isScalar(&got), want.array) << "argument " << k;
            std::size_t const n = want.array ? got.arrayLength : 1;
            ASSERT_EQ(n, want.values.size()) << "argument " << k;
            for (std::size_t j = 0; j < n; ++j) EXPECT_EQ(numberAt(got, j), want.values[j]) << "argument " << k;
        }
    }

private:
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
    std::vector<Expected> expected_;
};

// Calls `method` on `client` with made-up arguments, in order.
template <class C, class R, class... P, std::size_t... K>
R callWith(C& client, R (C::*method)(P...), Arguments& arguments, std::index_sequence<K...>) {
    // Braces: the arguments are made in order.
    std::tuple<std::decay_t<P>...> const values{arguments.make<P>(K)...};
    return (client.*method)(std::get<K>(values)...);
}
template <class C, class B, class R, class... P>
R call(C& client, R (B::*method)(P...), Arguments& arguments) {
    return callWith<B>(client, method, arguments, std::index_sequence_for<P...>());
}

// --- the server and the middleware ---

class Clients : public ::testing::Test {
protected:
    std::string uriOf(std::string const& iface) const { return server.endpoint() + fragmentOf(iface); }

    template <class C>
    std::unique_ptr<C> client(std::string const& iface, QoSList const& qos = {},
                              orv::zeb::Zeb::Properties const& properties = {}) {
        return factory.getClient<C>(uriOf(iface), qos, properties);
    }

    // Withheld replies hold back a connection too: connect first.
    template <class C>
    static void connect(C& client) {
        ASSERT_EQ(client.asyncConnect().wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    }

    std::shared_ptr<OpcUaZeb> opcUaZeb() {
        return std::dynamic_pointer_cast<OpcUaZeb>(factory.getZeb(server.endpoint() + "#ns=1;s=x"));
    }

    m2server::PackageServer server;
    orv::zeb::WexFactory factory;
};

// --- every method of every interface, sync and async ---

struct InterfaceCase {
    std::string name;
    std::function<void(Clients&, m2server::PackageServer&, orv::zeb::WexFactory&, std::string const&)> run;
};
void PrintTo(InterfaceCase const& c, std::ostream* os) {
    *os << c.name;
}

template <class Sync, class Async, class Method, class AsyncMethod>
InterfaceCase interfaceCase(std::string const& name, Method method, AsyncMethod asyncMethod) {
    return {name, [name, method, asyncMethod](Clients&, m2server::PackageServer& server,
                                              orv::zeb::WexFactory& factory, std::string const& uri) {
                auto sync = factory.getClient<Sync>(uri, {}, {});
                auto async = factory.getClient<Async>(uri, {}, {});
                ASSERT_TRUE(sync && async);
                for (bool const first : {true, false}) {
                    Arguments sent(name, first);
                    EXPECT_EQ(call(*sync, method, sent), first) << "sync, first argument " << first;
                    sent.check(server.lastCall(name));

                    Arguments sentAsync(name, first);
                    boost::future<bool> result = call(*async, asyncMethod, sentAsync);
                    ASSERT_EQ(result.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
                    EXPECT_EQ(result.get(), first) << "async, first argument " << first;
                    sentAsync.check(server.lastCall(name));
                }
                EXPECT_EQ(server.lastCall(name).count, 4u);
            }};
}

std::vector<InterfaceCase> interfaceCases() {
#define M2_CASE(I, M)                                                                                     \
    interfaceCase<m2Types::I##Sync, m2Types::I##Async>(#I, &m2Types::I::M, &m2Types::Async##I::M)
    return {M2TYPES_METHODS(M2_CASE)};
#undef M2_CASE
}

class EveryInterface : public Clients, public ::testing::WithParamInterface<InterfaceCase> {};

TEST_P(EveryInterface, CallsItsMethodSyncAndAsyncWithArgumentsInTypeAndOrder) {
    GetParam().run(*this, server, factory, uriOf(GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(Package, EveryInterface, ::testing::ValuesIn(interfaceCases()), m2test::CaseName());

TEST(EveryInterfaceTable, CoversThePackage) {
    EXPECT_EQ(interfaceCases().size(), 23u);
    EXPECT_EQ(m2server::packageTable().methods.size(), 23u);
}

TEST_F(Clients, BuiltInTestSendsByteAndTwoInt16InOrder) {
    auto c = client<m2Types::OpRpcSystemBuiltInTestSync>("OpRpcSystemBuiltInTest");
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
    View(std::shared_ptr<double[]> buffer, std::size_t offset, std::size_t count, std::size_t capacity)
        : shared_vector(std::move(buffer), offset, count, capacity) {}
};

TEST_F(Clients, AVectorViewingPartOfABufferSendsOnlyItsView) {
    std::shared_ptr<double[]> buffer(new double[10]);
    for (int i = 0; i < 10; ++i) buffer[i] = 10 + i;
    orv::zeb::shared_vector<double const> const view = View(buffer, 2, 6, 10);
    auto c = client<m2Types::PsRpcLegPositionSetpointAsync>("PsRpcLegPositionSetpoint");
    auto result = c->RPC_LegPositionSetpoint(view);
    ASSERT_EQ(result.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    EXPECT_TRUE(result.get());
    auto const call = server.lastCall("PsRpcLegPositionSetpoint");
    ASSERT_EQ(call.arguments.size(), 1u);
    ASSERT_EQ(call.arguments[0]->arrayLength, 6u);
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(numberAt(*call.arguments[0], j), 12.0 + j);
}

TEST_F(Clients, AMissingMethodFailsTheCallWithTheServersStatus) {
    std::string const uri = server.endpoint() + "#ns=1;s=OpRpcSystemStop,ns=1;s=OpRpcSystemStop.NoSuchMethod";
    auto c = factory.getClient<m2Types::OpRpcSystemStopSync>(uri, {}, {});
    std::string const message = messageOf<std::runtime_error>([&] { c->RPC_Stop(true); });
    EXPECT_EQ(message.rfind("RPC call failed: Bad", 0), 0u) << message;
    EXPECT_EQ(messageOf<std::runtime_error>([&] { c->RPC_Stop(true); }), message);
}

TEST_F(Clients, GetZebReturnsTheMiddlewareInstanceBeforeAndAfterClose) {
    auto sync = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop");
    auto async = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop");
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
    if (auto at = message.find("<uri>"); at != std::string::npos) message.replace(at, 5, uri);
    auto const zeb = opcUaZeb();
    long const uses = zeb.use_count();
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { factory.getClient<m2Types::OpRpcSystemStopSync>(uri, {}, {}); }),
              message);
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { factory.getClient<m2Types::OpRpcSystemStopAsync>(uri, {}, {}); }),
              message);
    EXPECT_EQ(zeb.use_count(), uses);
}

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
    std::string const uri = "http://127.0.0.1:1#ns=1;s=A,ns=1;s=B";
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  generated_opcua_Client_m2Types_OpRpcSystemStopSync(uri, {}, {}, opcUaZeb());
              }),
              "URI is not request/response URI. Uri:" + uri);
}

TEST_F(Clients, NoMiddlewareInstanceIsRefused) {
    std::string const uri = uriOf("OpRpcSystemStop");
    std::string const message = "no middleware instance given for Uri:" + uri;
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
    if (GetParam().submitTimeoutMs == -1000000) {
        std::string const message =
            "invalid value for ZEB property \"opc.asyncCallSubmitTimeoutMs\": " + GetParam().value;
        EXPECT_EQ(messageOf<std::runtime_error>([&] { Probe(uriOf("OpRpcSystemStop"), {}, properties, zeb); }),
                  message);
        EXPECT_EQ(messageOf<std::runtime_error>([&] {
                      factory.getClient<m2Types::OpRpcSystemStopSync>(uriOf("OpRpcSystemStop"), {}, properties);
                  }),
                  message);
        EXPECT_EQ(zeb.use_count(), uses);
    } else {
        Probe const probe(uriOf("OpRpcSystemStop"), {}, properties, zeb);
        EXPECT_EQ(probe.submitTimeoutMs, GetParam().submitTimeoutMs);
    }
}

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
    EXPECT_EQ(plain.submitTimeoutMs, 1000);
    EXPECT_EQ(plain.replyTimeoutMs, 0);
    ASSERT_EQ(plain.methods.size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(plain.methods[0].objectId.identifier.string.data),
                          plain.methods[0].objectId.identifier.string.length),
              "OpRpcSystemStop");
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(plain.methods[0].methodId.identifier.string.data),
                          plain.methods[0].methodId.identifier.string.length),
              "OpRpcSystemStop.RPC_Stop");
    struct {
        std::chrono::milliseconds replyTime;
        long expected;
    } const cases[] = {{5000ms, 5000}, {0ms, 0}, {2147483647ms, 0}, {std::chrono::milliseconds::max(), 0}};
    for (auto const& c : cases)
        EXPECT_EQ(Probe(uriOf("OpRpcSystemStop"), replyTime(c.replyTime), {}, zeb).replyTimeoutMs, c.expected)
            << c.replyTime.count();
}

// --- result decoding ---

struct Reply {
    std::string name;
    std::function<void(UA_CallResponse&)> fill;
    std::string outcome;  // "true", or the message of the exception
};
void PrintTo(Reply const& c, std::ostream* os) {
    *os << c.name;
}

void results(UA_CallResponse& r, std::size_t n) {
    r.results = static_cast<UA_CallMethodResult*>(UA_Array_new(n, &UA_TYPES[UA_TYPES_CALLMETHODRESULT]));
    r.resultsSize = n;
}
void booleanOutput(UA_CallMethodResult& result, bool value) {
    result.outputArguments = UA_Variant_new();
    result.outputArgumentsSize = 1;
    UA_Boolean b = value;
    UA_Variant_setScalarCopy(result.outputArguments, &b, &UA_TYPES[UA_TYPES_BOOLEAN]);
}

std::vector<Reply> replies() {
    return {
        {"GoodTrue", [](UA_CallResponse& r) { results(r, 1), booleanOutput(r.results[0], true); }, "true"},
        {"GoodFalse", [](UA_CallResponse& r) { results(r, 1), booleanOutput(r.results[0], false); }, "false"},
        {"NoResults", [](UA_CallResponse&) {}, "unexpected resultsSize in RPC call: 0"},
        {"TwoGoodResults",
         [](UA_CallResponse& r) {
             results(r, 2);
             booleanOutput(r.results[0], true);
             booleanOutput(r.results[1], true);
         },
         "unexpected resultsSize in RPC call: 2"},
        {"Uncertain",
         [](UA_CallResponse& r) {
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
             r.responseHeader.serviceResult = UA_STATUSCODE_BADINTERNALERROR;
             results(r, 1);
             booleanOutput(r.results[0], true);
         },
         "true"},
        {"NoOutput", [](UA_CallResponse& r) { results(r, 1); }, "unexpected outputArgumentsSize in RPC call: 0"},
        {"Int32Output",
         [](UA_CallResponse& r) {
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
             r.results[0].outputArguments->data = UA_EMPTY_ARRAY_SENTINEL;
         },
         "unexpected outputArgumentsSize in RPC call: 0"},
    };
}

class Decoding : public ::testing::TestWithParam<Reply> {};

TEST_P(Decoding, ReadsOneGoodBooleanResultOnly) {
    auto* response = UA_CallResponse_new();
    CallReply reply = CallReply::adopt(response);
    GetParam().fill(*response);
    using Entity = orv::zeb::opcua::detail::rr::ClientEntity<m2Types::OpRpcSystemStopAsync>;
    auto const convert = &generated::opcua::m2Types::OpRpcSystemStopAsyncImpl::result;
    std::string outcome;
    try {
        outcome = Entity::unpackCallResult<bool>(boost::make_ready_future(std::move(reply)), convert) ? "true"
                                                                                                       : "false";
    } catch (std::exception const& e) {
        outcome = e.what();
    }
    if (GetParam().name == "Int32Output")
        EXPECT_NE(outcome.find(GetParam().outcome), std::string::npos) << outcome;
    else
        EXPECT_EQ(outcome, GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(Responses, Decoding, ::testing::ValuesIn(replies()), m2test::CaseName());

TEST(DecodingFailure, AnExceptionOfTheTransportPassesUnchanged) {
    using Entity = orv::zeb::opcua::detail::rr::ClientEntity<m2Types::OpRpcSystemStopAsync>;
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
    ASSERT_FALSE(c->RPC_Stop(false));
    server.withholdReplies(true);
    for (int i = 0; i < 10; ++i) {
        auto const start = Clock::now();
        EXPECT_EQ(messageOf<TimeoutException>([&] { c->RPC_Stop(true); }), timeoutMessage) << "call " << i;
        EXPECT_GE(Clock::now() - start, 200ms) << "call " << i;
    }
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
    auto const qos = replyTime(std::chrono::milliseconds(GetParam()));
    auto sync = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop", qos);
    auto async = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop", qos);
    connect(*async);
    server.withholdReplies(true);
    EXPECT_EQ(messageOf<TimeoutException>([&] { sync->RPC_Stop(true); }), timeoutMessage);
    auto result = async->RPC_Stop(true);
    ASSERT_EQ(result.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    EXPECT_THROW(result.get(), TimeoutException);
    server.withholdReplies(false);
}

INSTANTIATE_TEST_SUITE_P(Magnitudes, PastReplyTime,
                         ::testing::Values(0, -1, -2, -(std::int64_t{1} << 53), -10000000000000, -9223372036855,
                                           std::numeric_limits<std::int64_t>::min()));

// Closing an async client lets go of its connection; a call it submitted
// before goes on and gets its reply, also one submitted while the first
// connection was still being made.
TEST_F(Clients, ACallGoesOnWhenItsClientIsClosedMeanwhile) {
    m2test::Watchdog const watchdog(60s, "call after close");
    server.setReplyDelay(300ms);
    for (bool const connectedFirst : {false, true}) {
        auto async = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop", replyTime(10000ms));
        if (connectedFirst) connect(*async);
        auto result = async->RPC_Stop(true);
        async->close();
        async.reset();
        ASSERT_EQ(result.wait_for(boost::chrono::seconds(15)), boost::future_status::ready);
        EXPECT_TRUE(result.get()) << (connectedFirst ? "connected first" : "before the first connection");
    }
    server.setReplyDelay(0ms);
}

TEST_F(Clients, TheLongestReplyTimeIsNoLimit) {
    m2test::Watchdog const watchdog(30s, "longest reply time");
    auto c = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop", replyTime(std::chrono::milliseconds::max()));
    auto async =
        client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop", replyTime(std::chrono::milliseconds::max()));
    server.setReplyDelay(300ms);
    auto const start = Clock::now();
    EXPECT_TRUE(c->RPC_Stop(true));
    EXPECT_GE(Clock::now() - start, 300ms);
    auto result = async->RPC_Stop(true);
    ASSERT_EQ(result.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    EXPECT_TRUE(result.get());
    server.setReplyDelay(0ms);
}

TEST_F(Clients, WithoutAReplyTimeASyncCallWaitsForTheReply) {
    m2test::Watchdog const watchdog(30s, "no reply time");
    auto c = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop");
    server.setReplyDelay(300ms);
    EXPECT_TRUE(c->RPC_Stop(true));
    server.setReplyDelay(0ms);
}

TEST_F(Clients, TheAsyncFutureFailsWithATimeoutWhenTheReplyIsWithheld) {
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
    EXPECT_THROW(c->RPC_Stop(true), TimeoutException);
    auto dropped = a->RPC_Stop(true);
    c.reset();
    a.reset();
    server.withholdReplies(false);
    ASSERT_EQ(dropped.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    EXPECT_TRUE(dropped.get());
    EXPECT_TRUE(m2test::eventually([&] { return server.lastCall("OpRpcSystemStop").count == 2; }));
}

// --- connection, close ---

class Listener {
public:
    std::function<void(bool)> function() {
        return [this](bool up) {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(up);
            changed_.notify_all();
        };
    }
    // Whether the states seen so far end with `states`, within 10 s.
    bool saw(std::vector<bool> const& states) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return seen_ == states; });
    }
    std::vector<bool> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> seen_;
};

TEST_F(Clients, AListenerSeesTheConnectionComeAndGoUntilItsRegistrationIsDropped) {
    server.stop();
    auto c = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop");
    Listener kept, dropped;
    auto registration = c->registerConnectionListener(kept.function());
    {
        auto gone = c->registerConnectionListener(dropped.function());
    }
    server.start();
    ASSERT_TRUE(kept.saw({true}));
    server.stop();
    ASSERT_TRUE(kept.saw({true, false}));
    server.start();
    ASSERT_TRUE(kept.saw({true, false, true}));
    EXPECT_TRUE(c->RPC_Stop(true));
    EXPECT_TRUE(dropped.seen().empty());
}

TEST_F(Clients, ARegistrationOutlivesTheClient) {
    auto c = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop");
    auto keep = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop");  // keeps the connection
    connect(*c);
    Listener listener;
    auto registration = c->registerConnectionListener(listener.function());
    c.reset();
    server.stop();
    EXPECT_TRUE(m2test::eventually([&] { return !listener.seen().empty() && !listener.seen().back(); }));
}

template <class C>
void expectRefusedAfterClose(C& c, std::function<void(C&)> const& call) {
    c.close();
    c.close();
    EXPECT_EQ(messageOf<IllegalStateException>([&] { call(c); }), closedMessage);
    EXPECT_EQ(messageOf<IllegalStateException>([&] { c.asyncConnect(); }), closedMessage);
    EXPECT_EQ(messageOf<IllegalStateException>([&] { c.registerConnectionListener([](bool) {}); }), closedMessage);
    EXPECT_NE(c.getZeb(), nullptr);
}

TEST_F(Clients, EveryUseButGetZebIsRefusedAfterClose) {
    auto sync = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop");
    auto async = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop");
    ASSERT_TRUE(sync->RPC_Stop(true));
    expectRefusedAfterClose<m2Types::OpRpcSystemStopSync>(*sync, [](auto& c) { c.RPC_Stop(true); });
    expectRefusedAfterClose<m2Types::OpRpcSystemStopAsync>(*async, [](auto& c) { c.RPC_Stop(true); });
    EXPECT_EQ(server.lastCall("OpRpcSystemStop").count, 1u);
}

TEST_F(Clients, CloseRacingCallsOnSeveralThreadsRefusesOrCompletesEachCall) {
    m2test::Watchdog const watchdog(60s, "close racing calls");
    auto sync = client<m2Types::OpRpcSystemStopSync>("OpRpcSystemStop", replyTime(5000ms));
    auto async = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop", replyTime(5000ms));
    // Keeps the endpoint's connection, so that every call submitted is answered.
    auto keep = client<m2Types::OpRpcSystemStopAsync>("OpRpcSystemStop");
    connect(*sync);
    std::atomic<int> done{0}, refusedThreads{0}, failed{0};
    std::vector<std::thread> threads;
    // Each thread calls until it is refused.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000000; ++i) try {
                    if (t % 2 == 0) {
                        if (!sync->RPC_Stop(true)) ++failed;
                    } else {
                        auto f = async->RPC_Stop(true);
                        if (f.wait_for(boost::chrono::seconds(10)) != boost::future_status::ready || !f.get())
                            ++failed;
                    }
                    ++done;
                } catch (IllegalStateException const&) {
                    ++refusedThreads;
                    return;
                } catch (...) {
                    ++failed;
                }
        });
    EXPECT_TRUE(m2test::eventually([&] { return done >= 20; }));
    sync->close();
    async->close();
    for (auto& t : threads) t.join();
    EXPECT_EQ(refusedThreads, 4);
    EXPECT_EQ(failed, 0);
}

}  // namespace
