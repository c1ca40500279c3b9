// Wake-ups of the thread that drives a client's connection while nothing
// happens, against a plain open62541 client in the same run.
//
// Ours: N subscribers of one node (monitored items, sampled every 1000 ms,
// the subscribers' default), nothing written; and, with no subscriber, a
// connection left idle after a publish, and a client that keeps trying to
// connect to a port where nothing listens. The plain client: one
// subscription with the parameters of ours (publishing every 10 ms, a
// keep-alive every 50 intervals) and N monitored items of the same node,
// driven by a thread of its own that runs UA_Client_run_iterate(client,
// 1000) in a loop; with no subscriber, the same client connected and
// idle, or trying to connect where nothing listens (open62541 then
// retries by itself). A wake-up is a voluntary context switch of that thread
// (/proc/self/task/<tid>/status); ours is the thread named "zeb-opcua" (its
// delivery threads are "zeb-delivery"). The
// whole process is counted too: every thread but the main one, which only
// sleeps meanwhile. The server is the m2-server program in a process of its
// own; everything runs on the machine as it is and then, unless --no-load is
// given, with one CPU-bound process per core.
//
//     idle_bench [seconds per figure, default 5]

#include <generated/M2OpcUaImpl.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/log_stdout.h>
#include <zeb/ps.hpp>
#include <zeb/zeb.hpp>

#include "processes.hpp"
#include "server_pair.hpp"

namespace {

using namespace std::chrono_literals;
using ST = generated::opcua::m2Types::M2FloatValue0;
using T = ST::Interface;
constexpr char const* node = "M2FloatValue0";

// Voluntary context switches of one thread of this process.
long switchesOf(std::string const& tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return 0;
}

std::string nameOf(std::string const& tid) {
    std::ifstream comm("/proc/self/task/" + tid + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Voluntary context switches per thread, by thread id, but the main one's.
std::map<std::string, long> switches() {
    std::map<std::string, long> all;
    std::string const self = std::to_string(getpid());
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            std::string const tid = entry->d_name;
            if (tid == "." || tid == ".." || tid == self) continue;
            all[tid] = switchesOf(tid);
        }
        closedir(dir);
    }
    return all;
}

struct Figures {
    double thread = 0;   // wake-ups per second of the connection's thread
    double process = 0;  // of every thread but the main one
};

// Counts over `length` while nothing happens; `driver` is the thread id of
// the connection's thread.
Figures measure(std::string const& driver, std::chrono::seconds length) {
    auto const before = switches();
    auto const start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(length);
    auto const after = switches();
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Figures f;
    for (auto const& [tid, count] : after) {
        auto const was = before.find(tid);
        long const woken = count - (was == before.end() ? 0 : was->second);
        f.process += woken / seconds;
        if (tid == driver) f.thread = woken / seconds;
    }
    return f;
}

// What the client does meanwhile: subscribed (`subscribers` > 0),
// connected and idle, or connecting to `endpoint` where nothing listens.
struct State {
    int subscribers = 0;
    bool connecting = false;
};

// An endpoint where nothing listens: a port the system gave and took back.
std::string const& deadEndpoint() {
    static std::string const endpoint = "opc.tcp://127.0.0.1:" + std::to_string(m2bench::freePort());
    return endpoint;
}

Figures ours(State state, std::chrono::seconds length) {
    orv::zeb::WexFactory factory;
    std::string const endpoint = state.connecting ? deadEndpoint() : m2bench::server().endpoint();
    std::string const uri = endpoint + "#ns=1;s=" + node;
    std::vector<std::unique_ptr<orv::zeb::ps::Subscriber<T>>> held;
    for (int i = 0; i < state.subscribers; ++i) held.push_back(factory.getSubscriber<T>(uri, {}, {}));
    std::unique_ptr<orv::zeb::ps::Publisher<T>> publisher;
    if (state.subscribers == 0) {
        publisher = factory.getPublisher<T>(uri, {}, {});
        if (!state.connecting) publisher->publish(*publisher->createDataEntity(), 10s);
    }
    // Connected, every item created, first values in; an idle connection
    // looked at and watched; attempts at their longest back-off.
    std::this_thread::sleep_for(state.connecting ? 5s : 1s);
    std::string driver;
    for (auto const& [tid, count] : switches())
        if (nameOf(tid) == "zeb-opcua") driver = tid;
    if (driver.empty()) throw std::runtime_error("no thread named zeb-opcua");
    return measure(driver, length);
}

Figures plain(State state, std::chrono::seconds length) {
    int const subscribers = state.subscribers;
    std::atomic<bool> stop{false};
    std::atomic<long> tid{0};
    std::atomic<bool> ready{false};
    std::thread driver([&] {
        tid = static_cast<long>(syscall(SYS_gettid));
        UA_ClientConfig config;
        std::memset(&config, 0, sizeof config);
        // Its failed attempts are the point, not news.
        config.logging = UA_Log_Stdout_new(state.connecting ? UA_LOGLEVEL_FATAL : UA_LOGLEVEL_ERROR);
        UA_ClientConfig_setDefault(&config);
        UA_Client* client = UA_Client_newWithConfig(&config);
        if (state.connecting) {
            UA_Client_connectAsync(client, deadEndpoint().c_str());
            ready = true;
            while (!stop) UA_Client_run_iterate(client, 1000);
            UA_Client_delete(client);
            return;
        }
        if (UA_Client_connect(client, m2bench::server().endpoint().c_str()) != UA_STATUSCODE_GOOD)
            throw std::runtime_error("plain client cannot connect");
        UA_CreateSubscriptionRequest request = UA_CreateSubscriptionRequest_default();
        request.requestedPublishingInterval = 10.0;
        request.requestedMaxKeepAliveCount = 50;
        request.requestedLifetimeCount = 150;
        UA_CreateSubscriptionResponse created;
        UA_CreateSubscriptionResponse_init(&created);
        if (subscribers > 0) created = UA_Client_Subscriptions_create(client, request, nullptr, nullptr, nullptr);
        for (int i = 0; i < subscribers; ++i) {
            UA_MonitoredItemCreateRequest item =
                UA_MonitoredItemCreateRequest_default(UA_NODEID_STRING(1, const_cast<char*>(node)));
            item.requestedParameters.samplingInterval = 1000.0;
            item.requestedParameters.queueSize = 1;
            UA_Client_MonitoredItems_createDataChange(client, created.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item,
                                                      nullptr, [](UA_Client*, UA_UInt32, void*, UA_UInt32, void*,
                                                                  UA_DataValue*) {},
                                                      nullptr);
        }
        ready = true;
        while (!stop) UA_Client_run_iterate(client, 1000);
        if (subscribers > 0) UA_Client_Subscriptions_deleteSingle(client, created.subscriptionId);
        UA_Client_disconnect(client);
        UA_Client_delete(client);
    });
    while (!ready) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(state.connecting ? 5s : 1s);
    Figures const f = measure(std::to_string(tid.load()), length);
    stop = true;
    driver.join();
    return f;
}

void pass(char const* title, std::chrono::seconds length) {
    std::printf("== %s\n", title);
    std::printf("%-16s %14s %14s %8s %14s %14s\n", "state", "ours thread/s", "plain thread/s", "ratio",
                "ours process/s", "plain process/s");
    std::vector<std::pair<std::string, State>> const states{
        {"connecting", State{0, true}}, {"connected, idle", State{0, false}}, {"1 subscriber", State{1, false}},
        {"10 subscribers", State{10, false}}, {"100 subscribers", State{100, false}}};
    for (auto const& [name, state] : states) {
        Figures const p = plain(state, length);
        Figures const o = ours(state, length);
        std::printf("%-16s %14.1f %14.1f %8.2f %14.1f %14.1f\n", name.c_str(), o.thread, p.thread,
                    p.thread > 0 ? o.thread / p.thread : 0.0, o.process, p.process);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator().configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    bool withLoad = true;
    std::chrono::seconds length(5);
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-load")
            withLoad = false;
        else
            length = std::chrono::seconds(std::stoi(argv[i]));
    }
    m2bench::server();  // before any load
    pass("the machine as it is", length);
    if (withLoad) {
        m2bench::Load load;
        pass("with one CPU-bound process per core", length);
    }
    std::printf("target: ours at most 20 wake-ups per second of the connection's thread\n");
    return 0;
}
