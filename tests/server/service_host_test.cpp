// The service host: registration checks, calls reaching C++ services with
// the exact arguments, the mapping of failures to statuses, asynchronous
// services, and close.

#include "client.hpp"

#include <m2server/ServiceHost.hpp>

#include <m2Types/M2.hpp>

#include <zeb/exceptions.hpp>

#include <case_names.hpp>
#include <expect.hpp>
#include <log_capture.hpp>
#include <preemption.hpp>
#include <watchdog.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using m2server::MethodSpec;
using m2server::packageTable;
using m2server::ServiceHost;
using m2test::Client;
using m2test::makeValue;
using m2test::Variant;
using orv::zeb::shared_vector;

MethodSpec const& method(char const* interfaceName) {
    for (MethodSpec const& m : packageTable().methods)
        if (std::strcmp(m.interfaceName, interfaceName) == 0)
            return m;
    // No method of that interface is in the table: the name becomes the exception text.
    throw std::out_of_range(interfaceName);
}

Variant scalar(std::size_t uaType, long value) {
    return makeValue(uaType, false, 0, value);
}

// UA_Variant_setArray only borrows the vector's buffer, so the Variant must be built before
// `values` is destroyed at return.
Variant doubles(std::vector<double> values) {
    UA_Variant value;
    UA_Variant_setArray(&value, values.data(), values.size(), &UA_TYPES[UA_TYPES_DOUBLE]);
    return Variant(value);  // a copy
}

// The status check only records a failure. A missing or non-Boolean output throws, because reading
// `data` then would be meaningless.
bool resultOf(m2test::CallResult const& r) {
    EXPECT_EQ(r.status, UA_STATUSCODE_GOOD) << UA_StatusCode_name(r.status);
    if (r.outputs.size() != 1 || !UA_Variant_hasScalarType(&*r.outputs[0], &UA_TYPES[UA_TYPES_BOOLEAN]))
        throw std::runtime_error("no Boolean result");
    return *static_cast<UA_Boolean const*>(r.outputs[0]->data);
}

// Services that record what they got and answer what the test says.
struct BuiltInTest : m2Types::OpRpcSystemBuiltInTest {
    // With no body set, the call answers true.
    std::function<bool(unsigned char, short, short)> body;
    // Atomic because calls run on host threads while the test reads the count from its own thread.
    std::atomic<int> calls{0};
    std::vector<long> got;
    bool RPC_BuiltInTest(unsigned char a, short b, short c) override {
        ++calls;
        // Widened to long, so ElementsAre can compare against plain integers such as 255 and -1.
        got = {a, b, c};
        return body ? body(a, b, c) : true;
    }
};

struct LegPosition : m2Types::PsRpcLegPositionSetpoint {
    std::atomic<int> calls{0};
    // Holding the shared vector after the call returns is what lets the test check that the host
    // gave up its own reference.
    shared_vector<double const> kept;
    bool RPC_LegPositionSetpoint(shared_vector<double const> const& v) override {
        ++calls;
        kept = v;
        // True only for six elements whose last one is 6.5.
        return v.size() == 6 && v[5] == 6.5;
    }
};

struct DeadZoneAds : m2Types::WhRpcDeadZoneCalibrationAds {
    std::vector<double> got;
    bool RPC_DeadZoneCalibrationAds(bool a0, float a1, float a2, float a3, float a4, float a5, float a6, float a7,
                                    float a8, float a9, float a10, float a11, float a12, float a13, float a14,
                                    float a15) override {
        // a1..a15 are widened to double to compare with `expected`, while a0 alone decides the
        // result.
        got = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15};
        return a0;
    }
};

struct Stop : m2Types::OpRpcSystemStop {
    std::function<bool(bool)> body;
    // The default answers the negation of its argument.
    bool RPC_Stop(bool a) override { return body ? body(a) : !a; }
};

struct AsyncStop : m2Types::AsyncOpRpcSystemStop {
    std::function<boost::future<bool>(bool)> body;
    // Async tests must set `body` before any call reaches this service.
    boost::future<bool> RPC_Stop(bool a) override { return body(a); }
};

class ServiceHostTest : public ::testing::Test {
protected:
    m2test::Watchdog watchdog{60s, "service host test"};
    // 2 s is the call timeout that the never-completed future test measures against.
    ServiceHost host{0, 2, 2s};
    // Declared after `host`, because it connects to `host.endpoint()`.
    Client client{host.endpoint()};

    template <class S>
    std::shared_ptr<S> serve(std::string const& name, char const* typeName) {
        auto service = std::make_shared<S>();
        host.registerService(name, service, "m2", typeName);
        return service;
    }
};

TEST_F(ServiceHostTest, SyncServiceAtThePackagesNodesGetsTheExactArguments) {
    // An empty name binds the service to the package's own method node.
    auto service = serve<BuiltInTest>("", "m2Types_OpRpcSystemBuiltInTest");
    service->body = [](unsigned char, short b, short) { return b < 0; };
    MethodSpec const& m = method("OpRpcSystemBuiltInTest");
    auto const r = client.call(m, {scalar(UA_TYPES_BYTE, 255), scalar(UA_TYPES_INT16, -1),
                                   scalar(UA_TYPES_INT16, 32767)});
    EXPECT_TRUE(resultOf(r));
    EXPECT_THAT(service->got, ::testing::ElementsAre(255, -1, 32767));
    // A count of zero shows the service, not the package's built-in rule, answered.
    EXPECT_EQ(host.server().lastCall("OpRpcSystemBuiltInTest").count, 0u) << "the built-in rule answered";
}

TEST_F(ServiceHostTest, ArraysArriveAsOwnedVectorsTheServiceMayKeep) {
    auto service = serve<LegPosition>("PsRpcLegPositionSetpoint", "m2Types_PsRpcLegPositionSetpoint");
    MethodSpec const& m = method("PsRpcLegPositionSetpoint");
    EXPECT_TRUE(resultOf(client.call(m, {doubles({1.5, 2.5, 3.5, 4.5, 5.5, 6.5})})));
    ASSERT_EQ(service->kept.size(), 6u);
    EXPECT_EQ(service->kept[0], 1.5);
    // unique() holds only if the host kept no reference after handing the vector over.
    EXPECT_TRUE(service->kept.unique()) << "the host still shares the kept vector";
}

TEST_F(ServiceHostTest, SixteenSeparateArgumentsKeepTheirOrderAndSinglePrecision) {
    auto service = serve<DeadZoneAds>("", "m2Types_WhRpcDeadZoneCalibrationAds");
    MethodSpec const& m = method("WhRpcDeadZoneCalibrationAds");
    std::vector<Variant> args{scalar(UA_TYPES_BOOLEAN, 1)};
    std::vector<double> expected;
    for (int i = 1; i <= 15; ++i) {
        // Each value is computed in float. Comparing against the widened floats shows no double
        // value was rounded on the way, since 0.1f * 3 differs from 0.3.
        float const f = 0.1f * static_cast<float>(i);
        UA_Variant value;
        // setScalar only borrows `f`; the Variant built by emplace_back copies it before `f` goes
        // out of scope.
        UA_Variant_setScalar(&value, const_cast<float*>(&f), &UA_TYPES[UA_TYPES_FLOAT]);
        args.emplace_back(value);
        expected.push_back(f);
    }
    EXPECT_TRUE(resultOf(client.call(m, args)));
    EXPECT_EQ(service->got, expected);
}

TEST_F(ServiceHostTest, ANamedServiceHasItsOwnNodesBesideThePackagesBuiltInRule) {
    auto service = serve<Stop>("stopper", "m2Types_OpRpcSystemStop");
    MethodSpec const& m = method("OpRpcSystemStop");
    // The named service negates its argument, so true gives false and false gives true.
    EXPECT_FALSE(resultOf(client.call(m, {scalar(UA_TYPES_BOOLEAN, 1)}, "stopper")));
    EXPECT_TRUE(resultOf(client.call(m, {scalar(UA_TYPES_BOOLEAN, 0)}, "stopper")));
    // The package's own method still answers by its rule.
    EXPECT_TRUE(resultOf(client.call(m, {scalar(UA_TYPES_BOOLEAN, 1)})));
    // Only the unnamed call reached the package's rule, so exactly one call is recorded.
    EXPECT_EQ(host.server().lastCall("OpRpcSystemStop").count, 1u);
}

struct Misfit {
    std::string name;
    std::string serviceName;
    std::string libraryName;
    std::string typeName;
    bool asyncService;
};
void PrintTo(Misfit const& m, std::ostream* os) {
    *os << m.name;
}

class RegistrationMisfitTest : public ::testing::TestWithParam<Misfit> {
protected:
    ServiceHost host;
};

TEST_P(RegistrationMisfitTest, IsRefusedWithZebException) {
    Misfit const& m = GetParam();
    // Occupies "taken" so that the NameInUse case collides with it.
    host.registerService("taken", std::make_shared<Stop>(), "m2", "m2Types_OpRpcSystemStop");
    std::shared_ptr<orv::zeb::rr::RrEntity> service;
    if (m.asyncService)
        service = std::make_shared<AsyncStop>();
    else
        service = std::make_shared<Stop>();
    // The service is moved into the call, so after a refusal `watch` expires only if the host
    // dropped every copy.
    std::weak_ptr<orv::zeb::rr::RrEntity> watch = service;
    EXPECT_THROW(host.registerService(m.serviceName, std::move(service), m.libraryName, m.typeName),
                 orv::zeb::ZebException);
    EXPECT_TRUE(watch.expired()) << "the host kept a refused service";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationMisfitTest,
    ::testing::Values(Misfit{"AnotherLibrary", "", "m3", "m2Types_OpRpcSystemStop", false},
                      Misfit{"UnknownType", "", "m2", "m2Types_Nothing", false},
                      Misfit{"ClientTypeName", "", "m2", "m2Types_OpRpcSystemStopSync", false},
                      Misfit{"AsyncServiceAsSync", "", "m2", "m2Types_OpRpcSystemStop", true},
                      Misfit{"SyncServiceAsAsync", "", "m2", "m2Types_AsyncOpRpcSystemStop", false},
                      Misfit{"OtherInterfacesType", "", "m2", "m2Types_PsRpcSetpower", false},
                      Misfit{"NameInUse", "taken", "m2", "m2Types_OpRpcSystemStop", false},
                      Misfit{"NameOfAnotherInterface", "PsRpcSetpower", "m2", "m2Types_OpRpcSystemStop", false},
                      Misfit{"NameOfAStructure", "M2FloatVector6", "m2", "m2Types_OpRpcSystemStop", false}),
    m2test::CaseName());

TEST(ServiceHostRegistration, ThePackagesNodesTakeOneServiceWhetherNamedEmptyOrByTheInterface) {
    ServiceHost host;
    // The empty name and the interface's own name address the same package node, so the second
    // registration is refused.
    host.registerService("", std::make_shared<Stop>(), "m2", "m2Types_OpRpcSystemStop");
    EXPECT_THROW(host.registerService("OpRpcSystemStop", std::make_shared<Stop>(), "m2", "m2Types_OpRpcSystemStop"),
                 orv::zeb::ZebException);
    // A null service is refused even for a type that is still free.
    EXPECT_THROW(host.registerService("", nullptr, "m2", "m2Types_PsRpcSetpower"), orv::zeb::ZebException);
    // After close, any registration is an illegal-state error rather than a plain refusal.
    host.close();
    EXPECT_THROW(host.registerService("x", std::make_shared<Stop>(), "m2", "m2Types_OpRpcSystemStop"),
                 orv::zeb::IllegalStateException);
}

struct Failure {
    std::string name;
    std::function<void()> raise;
    UA_StatusCode status;
    std::string text;
};
void PrintTo(Failure const& f, std::ostream* os) {
    *os << f.name;
}

class FailureMappingTest : public ServiceHostTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailureMappingTest, GivesItsStatusAndIsLoggedAtErrorWithItsText) {
    Failure const& f = GetParam();
    // Captures the host's log from trace level up, so the test can count exactly the error-level
    // messages.
    m2test::LogCapture log("wex.zeb.server", log4cplus::TRACE_LOG_LEVEL, false);
    auto service = serve<Stop>("", "m2Types_OpRpcSystemStop");
    // Holds `f` by reference; the parameter outlives the call made in this test.
    service->body = [&f](bool) -> bool {
        f.raise();
        return true;
    };
    MethodSpec const& m = method("OpRpcSystemStop");
    EXPECT_EQ(client.call(m, {scalar(UA_TYPES_BOOLEAN, 1)}).status, f.status);
    auto const errors = log.messages(log4cplus::ERROR_LOG_LEVEL);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::HasSubstr(f.text));
    // The host stays healthy.
    service->body = nullptr;
    EXPECT_TRUE(resultOf(client.call(m, {scalar(UA_TYPES_BOOLEAN, 0)})));
}

// Timeout, invalid argument and illegal state each have their own status. Every other exception,
// and a thrown non-exception, gives BadInternalError; the last one logs "unknown exception".
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureMappingTest,
    ::testing::Values(
        Failure{"Timeout", [] { throw orv::zeb::TimeoutException("too slow"); }, UA_STATUSCODE_BADTIMEOUT, "too slow"},
        Failure{"InvalidArgument", [] { throw std::invalid_argument("bad arg"); }, UA_STATUSCODE_BADINVALIDARGUMENT,
                "bad arg"},
        Failure{"IllegalState", [] { throw orv::zeb::IllegalStateException("closed"); },
                UA_STATUSCODE_BADINVALIDSTATE, "closed"},
        Failure{"OtherZebException", [] { throw orv::zeb::ZebException("zeb"); }, UA_STATUSCODE_BADINTERNALERROR,
                "zeb"},
        Failure{"RuntimeError", [] { throw std::runtime_error("broken"); }, UA_STATUSCODE_BADINTERNALERROR,
                "broken"},
        Failure{"NotAnException", [] { throw 42; }, UA_STATUSCODE_BADINTERNALERROR, "unknown exception"}),
    m2test::CaseName());

struct InputMisfit {
    std::string name;
    std::function<std::vector<Variant>()> inputs;
};
void PrintTo(InputMisfit const& m, std::ostream* os) {
    *os << m.name;
}

class InputMisfitTest : public ServiceHostTest, public ::testing::WithParamInterface<InputMisfit> {};

TEST_P(InputMisfitTest, GetsABadStatusAndNeverReachesTheService) {
    auto service = serve<LegPosition>("", "m2Types_PsRpcLegPositionSetpoint");
    auto const r = client.call(method("PsRpcLegPositionSetpoint"), GetParam().inputs());
    // The top bit of an OPC UA status code marks Bad severity, so any Bad status passes.
    EXPECT_NE(r.status & 0x80000000u, 0u) << UA_StatusCode_name(r.status);
    // Misfitting inputs are refused before dispatch: the service never runs.
    EXPECT_EQ(service->calls, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputMisfitTest,
    ::testing::Values(
        InputMisfit{"NoArgument", [] { return std::vector<Variant>{}; }},
        InputMisfit{"TwoArguments",
                    [] {
                        // Two valid six-element arrays: only the count is wrong.
                        return std::vector<Variant>{makeValue(UA_TYPES_DOUBLE, true, 6, 1),
                                                    makeValue(UA_TYPES_DOUBLE, true, 6, 1)};
                    }},
        InputMisfit{"FloatsForDoubles", [] { return std::vector<Variant>{makeValue(UA_TYPES_FLOAT, true, 6, 1)}; }},
        InputMisfit{"AScalar", [] { return std::vector<Variant>{scalar(UA_TYPES_DOUBLE, 1)}; }},
        InputMisfit{"FiveElements", [] { return std::vector<Variant>{makeValue(UA_TYPES_DOUBLE, true, 5, 1)}; }},
        InputMisfit{"SevenElements", [] { return std::vector<Variant>{makeValue(UA_TYPES_DOUBLE, true, 7, 1)}; }}),
    m2test::CaseName());

TEST_F(ServiceHostTest, AnAsyncServiceIsAnsweredWhenItsFutureCompletesOnAnotherThread) {
    auto service = serve<AsyncStop>("", "m2Types_AsyncOpRpcSystemStop");
    std::mutex mutex;
    std::vector<std::pair<bool, std::shared_ptr<boost::promise<bool>>>> promises;
    // Each call parks a pending promise with its argument under the lock and returns at once with
    // the unset future.
    service->body = [&](bool a) {
        auto p = std::make_shared<boost::promise<bool>>();
        std::lock_guard lock(mutex);
        promises.emplace_back(a, p);
        return p->get_future();
    };
    // The workers are free again while the futures are pending: four calls
    // wait at once, more than there are workers.
    std::vector<std::thread> callers;
    // -1 marks "no answer yet". Each caller writes only its own index.
    std::vector<int> results(4, -1);
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&, i] {
            Client own(host.endpoint());
            // i % 2 sends 0, 1, 0, 1, so the negating answers expected are 1, 0, 1, 0.
            results[i] = resultOf(own.call(method("OpRpcSystemStop"), {scalar(UA_TYPES_BOOLEAN, i % 2)}));
        });
    // All four promises parked at once shows the calls were pending together, without holding any
    // worker.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;;) {
        {
            std::lock_guard lock(mutex);
            if (promises.size() == 4)
                break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(5ms);
    }
    // The futures are completed from a thread that belongs neither to the host nor to a caller.
    std::thread completer([&] {
        for (auto& [argument, promise] : promises)
            promise->set_value(!argument);
    });
    completer.join();
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(results, (std::vector<int>{1, 0, 1, 0}));
}

TEST_F(ServiceHostTest, AsyncFailuresAreMappedAndAFutureNeverCompletedTimesOut) {
    auto service = serve<AsyncStop>("", "m2Types_AsyncOpRpcSystemStop");
    boost::promise<bool> forgotten;  // kept, never set
    MethodSpec const& m = method("OpRpcSystemStop");
    auto const call = [&] { return client.call(m, {scalar(UA_TYPES_BOOLEAN, 1)}).status; };

    // An exceptional future maps like a thrown exception: a timeout gives BadTimeout.
    service->body = [](bool) { return boost::make_exceptional_future<bool>(orv::zeb::TimeoutException("late")); };
    EXPECT_EQ(call(), UA_STATUSCODE_BADTIMEOUT);
    // The temporary promise is destroyed unset, which breaks its future.
    service->body = [](bool) { return boost::promise<bool>().get_future(); };  // broken at once
    EXPECT_EQ(call(), UA_STATUSCODE_BADINTERNALERROR);
    // A throw from the call itself, before any future exists, is mapped as in the synchronous
    // case.
    service->body = [](bool) -> boost::future<bool> { throw std::invalid_argument("no"); };
    EXPECT_EQ(call(), UA_STATUSCODE_BADINVALIDARGUMENT);
    // A default-constructed future has no shared state.
    service->body = [](bool) { return boost::future<bool>(); };
    EXPECT_EQ(call(), UA_STATUSCODE_BADINTERNALERROR);

    // The host gives up after its own call timeout; 1500 ms leaves room for clock slack below the
    // 2 s.
    service->body = [&](bool) { return forgotten.get_future(); };
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(call(), UA_STATUSCODE_BADTIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms) << "the host's call timeout is 2 s";

    // An answer after the timeout goes nowhere, and the host is healthy.
    forgotten.set_value(true);
    // A ready future answers at once: false gives true.
    service->body = [](bool a) { return boost::make_ready_future(!a); };
    EXPECT_TRUE(resultOf(client.call(m, {scalar(UA_TYPES_BOOLEAN, 0)})));
}

TEST(ServiceHostClose, WaitsForTheRunningCallThenDropsTheServices) {
    m2test::Watchdog watchdog(30s, "close during a call");
    ServiceHost host;
    auto service = std::make_shared<Stop>();
    std::promise<void> entered;
    std::promise<void> release;
    // A shared future lets the service block on the release without taking the promise's only
    // future.
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    service->body = [&](bool) {
        entered.set_value();
        released.wait();
        finished = true;
        return true;
    };
    // The host becomes the only owner after the move, so `watch` shows when the host drops the
    // service.
    std::weak_ptr<Stop> watch = service;
    host.registerService("", std::move(service), "m2", "m2Types_OpRpcSystemStop");

    std::thread caller([&] {
        Client own(host.endpoint());
        // Bounds how long the caller waits once the server has stopped answering.
        UA_Client_getConfig(own.get())->timeout = 3000;
        auto const r = own.call(method("OpRpcSystemStop"), {scalar(UA_TYPES_BOOLEAN, 1)});
        EXPECT_NE(r.status, UA_STATUSCODE_GOOD) << "answered after close";
    });
    // close starts only once the call is inside the service.
    entered.get_future().wait();
    // Read before closing, to probe this port for refusal while close runs.
    std::uint16_t const port = host.port();
    auto closing = std::async(std::launch::async, [&] { host.close(); });
    // The server stops first; the answer is given only once it has (its
    // port refuses connections), however long that takes on a busy machine.
    ASSERT_TRUE(m2test::eventually([&] { return m2test::refusesConnections(port); })) << "the server did not stop";
    // Still running 200 ms after the server stopped shows that close waits for the running call.
    EXPECT_EQ(closing.wait_for(200ms), std::future_status::timeout) << "close did not wait for the call";
    EXPECT_FALSE(watch.expired());
    release.set_value();
    // get() also rethrows anything close threw.
    closing.get();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(watch.expired()) << "close kept the service";
    caller.join();
    EXPECT_TRUE(host.closed());
    host.close();  // a second close does nothing
}

TEST(ServiceHostWorkers, TwoSynchronousCallsRunAtOnce) {
    m2test::Watchdog watchdog(30s, "two calls at once");
    ServiceHost host;
    auto service = std::make_shared<Stop>();
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    service->body = [&](bool) {
        std::unique_lock lock(mutex);
        ++inside;
        changed.notify_all();
        // Both calls must be inside together; a single worker would time out here.
        return changed.wait_for(lock, 5s, [&] { return inside >= 2; });
    };
    host.registerService("", service, "m2", "m2Types_OpRpcSystemStop");
    std::vector<std::thread> callers;
    std::atomic<int> trues{0};
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&] {
            Client own(host.endpoint());
            trues += resultOf(own.call(method("OpRpcSystemStop"), {scalar(UA_TYPES_BOOLEAN, 1)}));
        });
    for (auto& c : callers)
        c.join();
    // Two trues means both calls were inside the service together.
    EXPECT_EQ(trues, 2);
}

}  // namespace

namespace {

// The package server's bound methods, without a host: a handler that keeps
// the calls it gets, answered by the test.
class BoundMethodTest : public ::testing::Test {
protected:
    m2test::Watchdog watchdog{60s, "bound method test"};
    m2server::PackageServer server{0, 5s};
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<m2server::MethodCallRequest> requests;

    void bind(std::string const& object) {
        // The handler only queues the request and wakes next(); answering is left to the test.
        server.bindMethod(object, "OpRpcSystemStop", [this](m2server::MethodCallRequest&& request) {
            std::lock_guard lock(mutex);
            requests.push_back(std::move(request));
            arrived.notify_all();
        });
    }
    m2server::MethodCallRequest next() {
        std::unique_lock lock(mutex);
        // Waits up to 10 s for a queued request and throws if none came.
        if (!arrived.wait_for(lock, 10s, [this] { return !requests.empty(); }))
            throw std::runtime_error("no call arrived");
        // Moves the oldest request out before erasing its slot, so the reply object survives in
        // the returned value.
        auto request = std::move(requests.front());
        requests.erase(requests.begin());
        return request;
    }
};

TEST_F(BoundMethodTest, TheHandlerGetsCopiedInputsAndItsReplyAnswersOnceFromAnyThread) {
    bind("OpRpcSystemStop");
    auto call = std::async(std::launch::async, [this] {
        Client own(server.endpoint());
        return own.call(method("OpRpcSystemStop"), {scalar(UA_TYPES_BOOLEAN, 0)});
    });
    auto request = next();
    ASSERT_EQ(request.inputs.size(), 1u);
    // The request holds its own copy of the false sent by the client.
    EXPECT_FALSE(*static_cast<UA_Boolean*>(request.inputs[0]->data));
    // The replies are sent from a thread of their own. Only the first send reaches the client; the
    // later send and the fail are ignored.
    std::thread([&] {
        request.reply.send(true);
        request.reply.send(false);  // only the first answer counts
        request.reply.fail(UA_STATUSCODE_BADTIMEOUT);
    }).join();
    EXPECT_TRUE(resultOf(call.get()));
    EXPECT_EQ(server.lastCall("OpRpcSystemStop").count, 0u) << "a bound method went by the built-in rule";
}

TEST_F(BoundMethodTest, AReplyDroppedUnansweredGivesBadInternalError) {
    bind("stopper");
    auto call = std::async(std::launch::async, [this] {
        Client own(server.endpoint());
        return own.call(method("OpRpcSystemStop"), {scalar(UA_TYPES_BOOLEAN, 1)}, "stopper");
    });
    { auto dropped = next(); }
    EXPECT_EQ(call.get().status, UA_STATUSCODE_BADINTERNALERROR);
}

TEST_F(BoundMethodTest, AReplyOfAnEarlierRunIsDroppedAndTheBindingHoldsAcrossARestart) {
    bind("stopper");
    auto first = std::async(std::launch::async, [this] {
        Client own(server.endpoint());
        // Bounds the first call, which loses its server mid-call.
        UA_Client_getConfig(own.get())->timeout = 2000;
        return own.call(method("OpRpcSystemStop"), {scalar(UA_TYPES_BOOLEAN, 1)}, "stopper");
    });
    auto stale = next();
    // Stopping with the request still unanswered ends the call with a bad status.
    server.stop();
    EXPECT_NE(first.get().status, UA_STATUSCODE_GOOD);
    // The binding made before the stop still serves after the restart.
    server.start();
    auto second = std::async(std::launch::async, [this] {
        Client own(server.endpoint());
        return own.call(method("OpRpcSystemStop"), {scalar(UA_TYPES_BOOLEAN, 1)}, "stopper");
    });
    auto fresh = next();
    // The stale reply belongs to the stopped run, so only the fresh one reaches the second call.
    stale.reply.send(false);  // belongs to the stopped run: goes nowhere
    fresh.reply.send(true);
    EXPECT_TRUE(resultOf(second.get()));
    // An object can be bound only once. An unknown interface throws out_of_range instead.
    EXPECT_THROW(bind("stopper"), std::invalid_argument);
    EXPECT_THROW(server.bindMethod("x", "NoInterface", [](m2server::MethodCallRequest&&) {}), std::out_of_range);
}

// The server sends an answer with open62541's next check of its async
// operations, which it makes due at once when it sets answers and puts back
// to its one-second pace once that check has run. Put back too early, an
// answer waits for the next regular check: a call of a second where a few
// milliseconds are due. A busy machine stops the server thread at any point
// of its work, so many calls with the thread preempted now and then find the
// moments where that matters.
TEST(BoundMethodCalls, AreAnsweredWithoutWaitingForTheNextRegularCheckWhileTheServerThreadIsPreempted) {
    m2test::Watchdog watchdog{100s, "calls with the server thread preempted"};
    // Threads present before the server exists are excluded, leaving exactly the one the server
    // starts.
    auto const before = m2test::threadIds();
    m2server::PackageServer server{0, 5s};
    std::vector<pid_t> started;
    for (pid_t id : m2test::threadIds())
        if (before.count(id) == 0) started.push_back(id);
    ASSERT_EQ(started.size(), 1u) << "the server's thread";
    server.bindMethod("quick", "OpRpcSystemStop",
                      [](m2server::MethodCallRequest&& request) { request.reply.send(true); });

    // A stalled answer waits for the regular check a second later; no call
    // takes that long otherwise, however busy the machine.
    constexpr auto stalled = 900ms;
    // At most 10000 calls, and no more than fit in 40 s.
    constexpr int calls = 10000;
    // Fewer calls where the machine is slow (a sanitizer): the bound keeps
    // the test's time.
    auto const until = std::chrono::steady_clock::now() + 40s;
    int made = 0;
    int stalls = 0;
    int bad = 0;
    auto longest = std::chrono::steady_clock::duration::zero();
    // Connected before the server thread is preempted: the first call also
    // sets up the session, which a sanitizer makes take seconds, and it is
    // not one of those timed.
    Client own(server.endpoint());
    // This first call also sets up the session, so it is made and checked before the preemption
    // starts and is not timed.
    ASSERT_EQ(own.call(method("OpRpcSystemStop"), {scalar(UA_TYPES_BOOLEAN, 1)}, "quick").status, UA_STATUSCODE_GOOD);
    {
        // Without real-time priority the thread is preempted less often; the run goes on and only
        // says so.
        m2test::Preemption preemption(started[0]);
        if (!preemption.realTime())
            std::printf("no real-time priority here: the server thread is preempted less often\n");
        for (; made < calls && std::chrono::steady_clock::now() < until; ++made) {
            auto const start = std::chrono::steady_clock::now();
            auto const r = own.call(method("OpRpcSystemStop"), {scalar(UA_TYPES_BOOLEAN, 1)}, "quick");
            auto const took = std::chrono::steady_clock::now() - start;
            // Any call of 900 ms or more counts as one that waited for the regular check.
            stalls += took >= stalled;
            longest = std::max(longest, took);
            bad += r.status != UA_STATUSCODE_GOOD;
        }
    }
    EXPECT_EQ(stalls, 0) << "of " << made << " calls; the longest took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    EXPECT_EQ(bad, 0);
    // Fewer than 1000 calls, as on a slow sanitizer build, prove too little to pass.
    EXPECT_GE(made, 1000) << "too few calls to show anything";
}

}  // namespace
