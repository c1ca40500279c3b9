// Publish throughput and round-trip latency against a plain open62541 client
// writing the same nodes of the same server, side by side.
//
// For each structure two modes are measured, per write:
//   wait   - publish with a timeout: one write and its reply at a time;
//   nowait - publish with timeout 0: a batch of writes in flight, flushed by
//            one that waits (the plain client sends the batch asynchronously
//            and runs its loop until every reply is in);
//   wait16 - (M2FloatValue0 only) 16 threads publishing with a timeout through
//            one connection. The plain client's synchronous services cannot
//            run on two threads at once, so its threads take turns; the
//            figure that counts is our rate with 16 threads over ours with
//            one, printed after the table.
// The server is the m2-server program in a process of its own, so that the
// CPU time this process spends is the client side's alone. Everything runs
// twice: on the machine as it is, then with one CPU-bound process per core
// (started and stopped here). At the end a table prints our wall time and
// CPU time per write over the plain client's, for both passes.

#include <generated/M2OpcUaImpl.hpp>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <m2server/PackageTable.hpp>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_highlevel_async.h>
#include <open62541/plugin/log_stdout.h>
#include <zeb/typeTraits.hpp>
#include <zeb/zeb.hpp>

#include "ratios.hpp"

namespace {

using namespace std::chrono_literals;
constexpr int batch = 100;

using m2bench::Load;
using m2bench::server;

std::uint32_t packageSize(std::string const& structure) {
    for (auto const& v : m2server::packageTable().variables)
        if (structure == v.name) return v.arraySize;
    return 0;
}

// A sample of the package's shape, to be written again and again.
template <class ST>
std::unique_ptr<ST> sample(std::string const& structure) {
    auto data = std::make_unique<ST>();
    using V = std::decay_t<decltype(data->getValue0())>;
    std::uint32_t const n = packageSize(structure);
    if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        V strings;
        for (std::uint32_t i = 0; i < n; ++i) strings.push_back("string " + std::to_string(i));
        data->setValue0(strings);
    } else if constexpr (std::is_arithmetic_v<V>) {
        data->setValue0(static_cast<V>(3));
    } else {
        using E = std::remove_const_t<typename V::value_type>;
        std::vector<E> elements(n, static_cast<E>(3));
        data->setValue0(V(elements.begin(), elements.end()));
    }
    return data;
}

template <class ST>
class Ours {
public:
    using T = typename ST::Interface;
    static constexpr bool threadSafe = true;
    explicit Ours(std::string const& structure) : data_(sample<ST>(structure)) {
        std::string const uri = server().endpoint() + "#ns=1;s=" + structure;
        publisher_.reset(static_cast<orv::zeb::ps::Publisher<T>*>(factory_.getZeb(uri)->getPublisher(
            orv::zeb::ZebTypeTraits<T, true>::libraryName, orv::zeb::ZebTypeTraits<T, true>::name, uri, {}, {})));
        publisher_->publish(*data_, 5s);  // connected and warm
    }
    void wait() { publisher_->publish(*data_, 5s); }
    void wait(ST const& data) { publisher_->publish(data, 5s); }
    void noWait() {
        for (int i = 0; i < batch - 1; ++i) publisher_->publish(*data_, 0ms);
        publisher_->publish(*data_, 5s);  // replies come in order: this one is last
    }

private:
    orv::zeb::WexFactory factory_;
    std::unique_ptr<ST> data_;
    std::unique_ptr<orv::zeb::ps::Publisher<T>> publisher_;
};

template <class ST>
class Plain {
public:
    static constexpr bool threadSafe = false;
    explicit Plain(std::string const& structure) : data_(sample<ST>(structure)) {
        UA_ClientConfig config;
        std::memset(&config, 0, sizeof config);
        config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
        UA_ClientConfig_setDefault(&config);
        client_ = UA_Client_newWithConfig(&config);
        if (UA_Client_connect(client_, server().endpoint().c_str()) != UA_STATUSCODE_GOOD)
            throw std::runtime_error("plain client cannot connect");
        nodeId_ = UA_NODEID_STRING_ALLOC(1, structure.c_str());
        UA_WriteValue_init(&write_);
        write_.nodeId = nodeId_;
        write_.attributeId = UA_ATTRIBUTEID_VALUE;
        write_.value = *data_->getOpcUaDataValues();  // the same bytes as ours
        UA_WriteRequest_init(&request_);
        request_.nodesToWrite = &write_;
        request_.nodesToWriteSize = 1;
        wait();
    }
    ~Plain() {
        UA_NodeId_clear(&nodeId_);
        UA_Client_disconnect(client_);
        UA_Client_delete(client_);
    }
    void wait(ST const&) { wait(); }  // the request holds this side's own sample
    void wait() {
        UA_WriteResponse response = UA_Client_Service_write(client_, request_);
        bool const good = response.responseHeader.serviceResult == UA_STATUSCODE_GOOD;
        UA_WriteResponse_clear(&response);
        if (!good) throw std::runtime_error("plain write failed");
    }
    void noWait() {
        pending_ = batch;
        for (int i = 0; i < batch; ++i)
            UA_Client_sendAsyncWriteRequest(client_, &request_, &Plain::done, this, nullptr);
        while (pending_ > 0) UA_Client_run_iterate(client_, 10);
    }

private:
    static void done(UA_Client*, void* self, UA_UInt32, UA_WriteResponse*) { --static_cast<Plain*>(self)->pending_; }

    std::unique_ptr<ST> data_;
    UA_Client* client_ = nullptr;
    UA_NodeId nodeId_;
    UA_WriteValue write_;
    UA_WriteRequest request_;
    int pending_ = 0;
};

template <template <class> class Side, class ST>
void wait(benchmark::State& state, std::string const& structure) {
    Side<ST> side(structure);
    m2bench::SwitchCount const switches;
    for (auto _ : state) side.wait();
    state.SetItemsProcessed(state.iterations());
    switches.report(state, static_cast<double>(state.iterations()));
}

template <template <class> class Side, class ST>
void noWait(benchmark::State& state, std::string const& structure) {
    Side<ST> side(structure);
    m2bench::SwitchCount const switches;
    for (auto _ : state) side.noWait();
    state.SetItemsProcessed(state.iterations() * batch);
    switches.report(state, static_cast<double>(state.iterations() * batch));
}

// Every thread publishes a sample of its own (a data entity is not to be
// shared between threads) through the one side thread 0 made before they
// all start; the loop's start and end wait for every thread.
template <template <class> class Side, class ST>
void waitThreads(benchmark::State& state, std::string const& structure) {
    static std::unique_ptr<Side<ST>> side;
    static std::mutex turns;
    if (state.thread_index() == 0) side = std::make_unique<Side<ST>>(structure);
    auto const data = sample<ST>(structure);
    std::optional<m2bench::SwitchCount> switches;
    if (state.thread_index() == 0) switches.emplace();
    for (auto _ : state) {
        if constexpr (Side<ST>::threadSafe) {
            side->wait(*data);
        } else {
            std::lock_guard<std::mutex> turn(turns);
            side->wait(*data);
        }
    }
    state.SetItemsProcessed(state.iterations());
    // The process's switches over every thread's writes (each thread runs
    // as many iterations).
    if (switches) switches->report(state, static_cast<double>(state.iterations()) * state.threads());
    if (state.thread_index() == 0) side.reset();
}

constexpr int publishingThreads = 16;

template <class ST>
void registerThreads(std::string const& structure) {
    for (auto [name, function] : {std::pair{"ours/wait16/", waitThreads<Ours, ST>},
                                  std::pair{"plain/wait16/", waitThreads<Plain, ST>}})
        benchmark::RegisterBenchmark((name + structure).c_str(), function, structure)
            ->Threads(publishingThreads)
            ->UseRealTime()
            ->MeasureProcessCPUTime();
}

template <class ST>
void registerStructure(std::string const& structure) {
    auto add = [&](std::string const& name, auto function) {
        benchmark::RegisterBenchmark(name.c_str(), function, structure)->UseRealTime()->MeasureProcessCPUTime();
    };
    add("ours/wait/" + structure, wait<Ours, ST>);
    add("plain/wait/" + structure, wait<Plain, ST>);
    add("ours/nowait/" + structure, noWait<Ours, ST>);
    add("plain/nowait/" + structure, noWait<Plain, ST>);
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator().configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    server();  // before any load

    std::vector<std::string> const structures{"M2FloatValue0", "M2Uint16Vector62", "M2StringVector15"};
    registerStructure<generated::opcua::m2Types::M2FloatValue0>(structures[0]);
    registerStructure<generated::opcua::m2Types::M2Uint16Vector62>(structures[1]);
    registerStructure<generated::opcua::m2Types::M2StringVector15>(structures[2]);
    registerThreads<generated::opcua::m2Types::M2FloatValue0>(structures[0]);
    m2bench::runAndCompare(argc, argv, "write", structures, {"wait", "nowait", "wait16"},
                           [&](m2bench::RatioReporter const& quiet, m2bench::RatioReporter const& loaded) {
                               std::printf("\n%d threads on one connection, waited writes per second\n",
                                           publishingThreads);
                               std::printf("%-28s %10s %10s %10s %10s\n", "", "1 thread", "16 threads", "ratio",
                                           "loaded");
                               for (char const* side : {"ours", "plain"}) {
                                   std::string const one = std::string(side) + "/wait/" + structures[0];
                                   std::string const many = std::string(side) + "/wait16/" + structures[0];
                                   auto ratio = [&](m2bench::RatioReporter const& r) {
                                       return r.rate(one) > 0 ? r.rate(many) / r.rate(one) : 0.0;
                                   };
                                   std::printf("%-28s %10.0f %10.0f %10.2f %10.2f\n", side, quiet.rate(one),
                                               quiet.rate(many), ratio(quiet), ratio(loaded));
                               }
                           });
    std::printf("targets: wall 1.15 (nowait) and 1.10 (wait), cpu 1.25 (nowait) and 1.20 (wait); "
                "16 threads at least twice the rate of 1\n");
    return 0;
}
