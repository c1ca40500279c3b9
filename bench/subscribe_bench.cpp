// How fast values written on the server reach a subscriber: our monitored
// items and our polling at 10 ms, side by side with a plain open62541
// subscription (same intervals, queue size 1) and a plain Read loop at
// 10 ms, all in one run against one in-process server. The server writes
// at jittered intervals; latency is arrival minus source time stamp, rate
// the distinct values received per second. Prints each side and the ratios
// of ours over the plain ones.
//
//     subscribe_bench [seconds per node, default 3]

#include <generated/M2OpcUaImpl.hpp>
#include <m2server/PackageServer.hpp>
#include <m2server/PackageTable.hpp>

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/log_stdout.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include <zeb/opcua/values.hpp>
#include <zeb/ps.hpp>
#include <zeb/util.hpp>
#include <zeb/zeb.hpp>

namespace {

using namespace std::chrono_literals;

// The current time on the same scale as the source time stamps given to Record::add, so that
// arrival minus source is a latency in seconds (printed times 1e3 as ms).
double now() {
    return orv::zeb::opcua::detail::unixTimestamp(UA_DateTime_now(), 0);
}

// Arrivals of one consumer: (source time stamp, arrival).
struct Record {
    std::mutex mutex;
    std::vector<double> latencies;
    std::set<double> distinct;
    // The arrival time is taken before the lock, so waiting on the mutex is not counted as
    // latency. A source stamp seen before is dropped: a value read again by a 10 ms loop or
    // delivered twice counts once, so each latency is the time to its first arrival and
    // distinct.size() is the number of distinct values received.
    void add(double source) {
        double const arrival = now();
        std::lock_guard<std::mutex> lock(mutex);
        if (!distinct.insert(source).second) return;
        latencies.push_back(arrival - source);
    }
    // Sorts a copy under the lock and indexes at p times the count, clamped to the last element.
    // With 200 latencies, p 0.5 picks index 100 and p 0.99 picks index 198; with one latency every
    // p picks it. With none it returns 0.
    double percentile(double p) {
        std::lock_guard<std::mutex> lock(mutex);
        if (latencies.empty()) return 0.0;
        auto sorted = latencies;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
    }
};

// The logger is set to FATAL before the defaults are filled in, so the plain clients print nothing
// into the table. Throws when the connection fails.
UA_Client* plainClient(std::string const& endpoint) {
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_FATAL);
    UA_ClientConfig_setDefault(&config);
    UA_Client* client = UA_Client_newWithConfig(&config);
    if (UA_Client_connect(client, endpoint.c_str()) != UA_STATUSCODE_GOOD)
        throw std::runtime_error("plain client cannot connect");
    return client;
}

// Seconds with the picoseconds when the value carries a source time stamp; 0.0 when it does not,
// so all such values count as one distinct stamp in Record.
double stampOf(UA_DataValue const* v) {
    return v->hasSourceTimestamp
               ? orv::zeb::opcua::detail::unixTimestamp(v->sourceTimestamp,
                                                        v->hasSourcePicoseconds ? v->sourcePicoseconds : 0)
               : 0.0;
}

// context is the Record given when the monitored item is created (&plainSubscription), so each
// value that has one is recorded with its source time stamp.
void onPlainChange(UA_Client*, UA_UInt32, void*, UA_UInt32, void* context, UA_DataValue* value) {
    if (value->hasValue) static_cast<Record*>(context)->add(stampOf(value));
}

// Measures one node. Four consumers run at once: our monitored subscriber, our polling subscriber,
// a plain subscription thread and a plain Read thread. This thread writes values until length has
// passed, then each consumer's latency percentiles and rate are printed, with the ratios of ours
// over the plain ones.
template <class ST>
void run(m2server::PackageServer& server, orv::zeb::WexFactory& factory, std::string const& node,
         std::chrono::seconds length) {
    using T = typename ST::Interface;
    std::string const uri = server.endpoint() + "#ns=1;s=" + node;
    Record oursMonitored, oursPolled, plainSubscription, plainRead;
    std::atomic<bool> stop{false};

    auto monitored = factory.getSubscriber<T>(uri, {}, {{"opc.ps.pollingPeriodMs", "10"}});
    auto subscription = monitored->subscribeAsync(
        orv::zeb::ps::DataEventFilter<T>(), [&](orv::zeb::ps::Subscriber<T>&, orv::zeb::ps::DataEvent<T> const& e) {
            if (e.hasValidData()) oursMonitored.add(e.getSourceTimestamp());
        });
    // The same subscriber as the one above, except for opc.ps.usePollSubscriber.
    auto polled =
        factory.getSubscriber<T>(uri, {}, {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "10"}});
    auto pollSubscription = polled->subscribeAsync(
        orv::zeb::ps::DataEventFilter<T>(), [&](orv::zeb::ps::Subscriber<T>&, orv::zeb::ps::DataEvent<T> const& e) {
            if (e.hasValidData()) oursPolled.add(e.getSourceTimestamp());
        });

    // The plain client is created, driven and deleted on this thread only; its data-change
    // callbacks run inside UA_Client_run_iterate, and the 5 ms timeout lets the loop see stop soon
    // after it is set.
    std::thread plainSub([&] {
        UA_Client* client = plainClient(server.endpoint());
        UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
        request.requestedPublishingInterval = 10.0;
        auto const created = UA_Client_Subscriptions_create(client, request, nullptr, nullptr, nullptr);
        UA_MonitoredItemCreateRequest item =
            UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char*>(node.c_str())));
        item.requestedParameters.samplingInterval = 10.0;
        // Queue size 1 on the server, as the header comment says for the plain side.
        item.requestedParameters.queueSize = 1;
        UA_Client_MonitoredItems_createDataChange(client, created.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item,
                                                  &plainSubscription, onPlainChange, nullptr);
        while (!stop) UA_Client_run_iterate(client, 5);
        UA_Client_delete(client);
    });
    std::thread plainLoop([&] {
        UA_Client* client = plainClient(server.endpoint());
        UA_ReadValueId id;
        UA_ReadValueId_init(&id);
        id.nodeId = UA_NODEID_STRING(1, const_cast<char*>(node.c_str()));
        id.attributeId = UA_ATTRIBUTEID_VALUE;
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = &id;
        request.nodesToReadSize = 1;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        // One Read and then a 10 ms sleep, so each round takes 10 ms plus the time of the Read.
        while (!stop) {
            UA_ReadResponse response = UA_Client_Service_read(client, request);
            if (response.resultsSize == 1 && response.results[0].hasValue) plainRead.add(stampOf(&response.results[0]));
            UA_ReadResponse_clear(&response);
            std::this_thread::sleep_for(10ms);
        }
        UA_Client_delete(client);
    });

    // The writes start only after this wait, and start is read after it, so connecting is not part
    // of the measured stretch.
    std::this_thread::sleep_for(500ms);  // everybody connected and subscribed
    // A fixed seed gives the same sequence of 5 to 25 ms pauses between writes on every run.
    std::mt19937 random(42);
    std::uniform_int_distribution<int> jitter(5, 25);
    ST sample;
    auto const until = std::chrono::steady_clock::now() + length;
    // seed is increased on every write, so no two writes carry the same value; its final value is
    // the write count that is printed.
    int seed = 0;
    double const start = now();
    while (std::chrono::steady_clock::now() < until) {
        // A float node gets seed itself. A vector node gets every element equal to seed: on the
        // third write, 15 copies of "3" for strings, or 62 elements of 3 otherwise.
        if constexpr (std::is_same_v<decltype(sample.getValue0()), float>) {
            sample.setValue0(static_cast<float>(++seed));
        } else {
            auto v = sample.getValue0();
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::vector<std::string>>) {
                V strings(15, std::to_string(++seed));
                sample.setValue0(strings);
            } else {
                using E = std::remove_const_t<typename V::value_type>;
                std::vector<E> elements(62, static_cast<E>(++seed));
                sample.setValue0(V(elements.begin(), elements.end()));
            }
        }
        server.write(node, sample.getOpcUaDataValues()->value);
        std::this_thread::sleep_for(std::chrono::milliseconds(jitter(random)));
    }
    // Leaves time for the last values to arrive. The rates divide by the whole stretch from start,
    // this wait included.
    std::this_thread::sleep_for(200ms);
    double const seconds = now() - start;
    stop = true;
    plainSub.join();
    plainLoop.join();

    auto line = [&](char const* name, Record& r) {
        std::printf("  %-26s median %7.2f ms  p99 %7.2f ms  rate %6.1f /s\n", name, r.percentile(0.5) * 1e3,
                    r.percentile(0.99) * 1e3, r.distinct.size() / seconds);
    };
    std::printf("%s (%d writes in %.1f s)\n", node.c_str(), seed, seconds);
    line("ours, monitored items", oursMonitored);
    line("plain subscription", plainSubscription);
    line("ours, polling 10 ms", oursPolled);
    line("plain Read loop 10 ms", plainRead);
    // Returns 0 when the plain side has no figure, rather than dividing by zero.
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  monitored/plain: latency %.2fx (median), %.2fx (p99), rate %.2fx\n",
                ratio(oursMonitored.percentile(0.5), plainSubscription.percentile(0.5)),
                ratio(oursMonitored.percentile(0.99), plainSubscription.percentile(0.99)),
                ratio(static_cast<double>(oursMonitored.distinct.size()), plainSubscription.distinct.size()));
    std::printf("  polling/plain Read: latency %.2fx (median), %.2fx (p99), rate %.2fx\n",
                ratio(oursPolled.percentile(0.5), plainRead.percentile(0.5)),
                ratio(oursPolled.percentile(0.99), plainRead.percentile(0.99)),
                ratio(static_cast<double>(oursPolled.distinct.size()), plainRead.distinct.size()));
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator().configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    // The first argument is the number of seconds of writing per node; std::stoi throws when it is
    // not a number.
    std::chrono::seconds const length(argc > 1 ? std::stoi(argv[1]) : 3);
    // One in-process server and one factory serve all three runs; the nodes are measured one after
    // another.
    m2server::PackageServer server;
    orv::zeb::WexFactory factory;
    run<generated::opcua::m2Types::M2FloatValue0>(server, factory, "M2FloatValue0", length);
    run<generated::opcua::m2Types::M2Uint16Vector62>(server, factory, "M2Uint16Vector62", length);
    run<generated::opcua::m2Types::M2StringVector15>(server, factory, "M2StringVector15", length);
    return 0;
}
