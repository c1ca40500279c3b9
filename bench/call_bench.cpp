// Request/reply call latency and throughput against a plain open62541
// client calling the same methods of the same server, side by side.
//
// For each method two modes are measured, per call:
//   sync   - the synchronous client: one call and its reply at a time (the
//            plain client: UA_Client_call);
//   async  - the asynchronous client: a batch of calls in flight, then every
//            future waited for (the plain client sends the batch with
//            UA_Client_call_async and runs its loop until every reply is in);
//   inflight - the asynchronous client with 100 calls in flight all the
//            time: each reply taken is followed by a new call (the plain
//            client sends the next call from the reply's callback).
// The server is the m2-server program in a process of its own, so that the
// CPU time this process spends is the client side's alone. Everything runs
// twice: on the machine as it is, then with one CPU-bound process per core
// (started and stopped here). At the end a table prints our wall time and
// CPU time per call over the plain client's, for both passes.

#include <m2Types/M2.hpp>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_highlevel_async.h>
#include <open62541/plugin/log_stdout.h>
#include <zeb/qos.hpp>
#include <zeb/rr.hpp>
#include <zeb/shared_vector.hpp>
#include <zeb/zeb.hpp>

#include "ratios.hpp"

namespace {

using namespace std::chrono_literals;
constexpr int batch = 100;

using m2bench::Load;
using m2bench::server;

// The three methods measured: no argument but a Boolean, one array of 15
// doubles, and 16 scalars. Each calls through a client of ours or fills the
// plain client's input variants with the same values.
struct Stop {
    static constexpr char const* name = "OpRpcSystemStop";
    static constexpr char const* method = "RPC_Stop";
    using Sync = m2Types::OpRpcSystemStopSync;
    using Async = m2Types::OpRpcSystemStopAsync;
    bool call(Sync& c) { return c.RPC_Stop(true); }
    boost::future<bool> call(Async& c) { return c.RPC_Stop(true); }
    std::vector<UA_Variant> inputs() {
        std::vector<UA_Variant> v(1);
        UA_Variant_setScalar(&v[0], &flag, &UA_TYPES[UA_TYPES_BOOLEAN]);
        return v;
    }
    UA_Boolean flag = true;
};

struct ForceSetpoint {
    static constexpr char const* name = "WhRpcForceSetpoint";
    static constexpr char const* method = "RPC_ForceSetpoint";
    using Sync = m2Types::WhRpcForceSetpointSync;
    using Async = m2Types::WhRpcForceSetpointAsync;
    ForceSetpoint() {
        std::vector<double> v(15, 2.5);
        forces = orv::zeb::shared_vector<double const>(v.begin(), v.end());
    }
    bool call(Sync& c) { return c.RPC_ForceSetpoint(forces); }
    boost::future<bool> call(Async& c) { return c.RPC_ForceSetpoint(forces); }
    std::vector<UA_Variant> inputs() {
        std::vector<UA_Variant> v(1);
        UA_Variant_setArray(&v[0], const_cast<double*>(forces.data()), forces.size(), &UA_TYPES[UA_TYPES_DOUBLE]);
        return v;
    }
    orv::zeb::shared_vector<double const> forces;
};

struct DeadZoneCalibrationAds {
    static constexpr char const* name = "WhRpcDeadZoneCalibrationAds";
    static constexpr char const* method = "RPC_DeadZoneCalibrationAds";
    using Sync = m2Types::WhRpcDeadZoneCalibrationAdsSync;
    using Async = m2Types::WhRpcDeadZoneCalibrationAdsAsync;
    template <class C>
    auto call(C& c) {
        float const f = 1.5f;
        return c.RPC_DeadZoneCalibrationAds(true, f, f, f, f, f, f, f, f, f, f, f, f, f, f, f);
    }
    std::vector<UA_Variant> inputs() {
        std::vector<UA_Variant> v(16);
        UA_Variant_setScalar(&v[0], &flag, &UA_TYPES[UA_TYPES_BOOLEAN]);
        for (std::size_t i = 1; i < 16; ++i) UA_Variant_setScalar(&v[i], &value, &UA_TYPES[UA_TYPES_FLOAT]);
        return v;
    }
    UA_Boolean flag = true;
    float value = 1.5f;
};

template <class M>
std::string uriOf() {
    return server().endpoint() + "#ns=1;s=" + M::name + ",ns=1;s=" + M::name + "." + M::method;
}

template <class M>
class Ours {
public:
    Ours()
        : sync_(factory_.getClient<typename M::Sync>(uriOf<M>(), qos_, {})),
          async_(factory_.getClient<typename M::Async>(uriOf<M>(), qos_, {})) {
        sync();  // connected and warm
        async();
    }
    ~Ours() {
        for (auto& f : window_)
            if (f.valid()) f.wait();
    }
    void sync() {
        if (!method_.call(*sync_)) throw std::runtime_error("call answered false");
    }
    void async() {
        for (auto& f : futures_) f = method_.call(*async_);
        for (auto& f : futures_)
            if (!f.get()) throw std::runtime_error("call answered false");
    }
    void inflight() {
        if (!window_[0].valid())
            for (auto& f : window_) f = method_.call(*async_);
        // The oldest call's reply, then a new call in its place.
        for (auto& f : window_) {
            if (!f.get()) throw std::runtime_error("call answered false");
            f = method_.call(*async_);
        }
    }

private:
    orv::zeb::WexFactory factory_;
    std::vector<std::shared_ptr<orv::zeb::rr::qos::QoS>> qos_{std::make_shared<orv::zeb::rr::qos::ReplyTime>(5s)};
    M method_;
    std::unique_ptr<typename M::Sync> sync_;
    std::unique_ptr<typename M::Async> async_;
    std::array<boost::future<bool>, batch> futures_;
    std::array<boost::future<bool>, batch> window_;
};

template <class M>
class Plain {
public:
    Plain() : inputs_(method_.inputs()) {
        UA_ClientConfig config;
        std::memset(&config, 0, sizeof config);
        config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
        UA_ClientConfig_setDefault(&config);
        client_ = UA_Client_newWithConfig(&config);
        if (UA_Client_connect(client_, server().endpoint().c_str()) != UA_STATUSCODE_GOOD)
            throw std::runtime_error("plain client cannot connect");
        objectId_ = UA_NODEID_STRING_ALLOC(1, M::name);
        methodId_ = UA_NODEID_STRING_ALLOC(1, (std::string(M::name) + "." + M::method).c_str());
        sync();
    }
    ~Plain() {
        refill_ = false;
        while (pending_ > 0) UA_Client_run_iterate(client_, 10);
        UA_NodeId_clear(&objectId_);
        UA_NodeId_clear(&methodId_);
        UA_Client_disconnect(client_);
        UA_Client_delete(client_);
    }
    void sync() {
        std::size_t outputSize = 0;
        UA_Variant* output = nullptr;
        UA_StatusCode const status =
            UA_Client_call(client_, objectId_, methodId_, inputs_.size(), inputs_.data(), &outputSize, &output);
        bool const good = status == UA_STATUSCODE_GOOD && outputSize == 1 &&
                          output[0].type == &UA_TYPES[UA_TYPES_BOOLEAN] && *static_cast<UA_Boolean*>(output[0].data);
        UA_Array_delete(output, outputSize, &UA_TYPES[UA_TYPES_VARIANT]);
        if (!good) throw std::runtime_error("plain call failed");
    }
    void async() {
        pending_ = batch;
        for (int i = 0; i < batch; ++i)
            UA_Client_call_async(client_, objectId_, methodId_, inputs_.size(), inputs_.data(), &Plain::done, this,
                                 nullptr);
        while (pending_ > 0) UA_Client_run_iterate(client_, 10);
        if (failed_) throw std::runtime_error("plain call failed");
    }
    void inflight() {
        if (!refill_) {
            refill_ = true;
            for (int i = 0; i < batch; ++i) send();
        }
        answered_ = 0;
        while (answered_ < batch) UA_Client_run_iterate(client_, 10);
        if (failed_) throw std::runtime_error("plain call failed");
    }

private:
    void send() {
        ++pending_;
        UA_Client_call_async(client_, objectId_, methodId_, inputs_.size(), inputs_.data(), &Plain::done, this,
                             nullptr);
    }
    static void done(UA_Client*, void* self, UA_UInt32, UA_CallResponse* response) {
        auto& plain = *static_cast<Plain*>(self);
        --plain.pending_;
        ++plain.answered_;
        bool const good = response->resultsSize == 1 && response->results[0].statusCode == UA_STATUSCODE_GOOD &&
                          response->results[0].outputArgumentsSize == 1 &&
                          response->results[0].outputArguments[0].type == &UA_TYPES[UA_TYPES_BOOLEAN] &&
                          *static_cast<UA_Boolean*>(response->results[0].outputArguments[0].data);
        plain.failed_ = plain.failed_ || !good;
        if (plain.refill_) plain.send();
    }

    M method_;
    std::vector<UA_Variant> inputs_;
    UA_Client* client_ = nullptr;
    UA_NodeId objectId_;
    UA_NodeId methodId_;
    int pending_ = 0;
    int answered_ = 0;
    bool refill_ = false;  // keep `batch` calls in flight
    bool failed_ = false;
};

template <template <class> class Side, class M>
void sync(benchmark::State& state) {
    Side<M> side;
    m2bench::SwitchCount const switches;
    for (auto _ : state) side.sync();
    state.SetItemsProcessed(state.iterations());
    switches.report(state, static_cast<double>(state.iterations()));
}

template <template <class> class Side, class M>
void async(benchmark::State& state) {
    Side<M> side;
    m2bench::SwitchCount const switches;
    for (auto _ : state) side.async();
    state.SetItemsProcessed(state.iterations() * batch);
    switches.report(state, static_cast<double>(state.iterations() * batch));
}

template <template <class> class Side, class M>
void inflight(benchmark::State& state) {
    Side<M> side;
    m2bench::SwitchCount const switches;
    for (auto _ : state) side.inflight();
    state.SetItemsProcessed(state.iterations() * batch);
    switches.report(state, static_cast<double>(state.iterations() * batch));
}

template <class M>
void registerMethod() {
    auto add = [&](std::string const& name, auto function) {
        benchmark::RegisterBenchmark(name.c_str(), function)->UseRealTime()->MeasureProcessCPUTime();
    };
    std::string const name = M::name;
    add("ours/sync/" + name, sync<Ours, M>);
    add("plain/sync/" + name, sync<Plain, M>);
    add("ours/async/" + name, async<Ours, M>);
    add("plain/async/" + name, async<Plain, M>);
    add("ours/inflight/" + name, inflight<Ours, M>);
    add("plain/inflight/" + name, inflight<Plain, M>);
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator().configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    server();  // before any load

    std::vector<std::string> const methods{Stop::name, ForceSetpoint::name, DeadZoneCalibrationAds::name};
    registerMethod<Stop>();
    registerMethod<ForceSetpoint>();
    registerMethod<DeadZoneCalibrationAds>();

    m2bench::runAndCompare(argc, argv, "call", methods, {"sync", "async", "inflight"});
    std::printf("targets: wall 1.10 (sync); wall 1.20, cpu 1.30 (async, inflight)\n");
    return 0;
}
