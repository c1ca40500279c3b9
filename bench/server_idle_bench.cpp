// What an idle m2-server costs, with nobody connected and with one idle
// client: the CPU time and the wake-ups of the server's process, against a
// plain open62541 server with the same client in the same run, both
// measured side by side over the same seconds.
//
//   server_idle_bench [--seconds N] [--server PATH] [--no-load]
//
// The cases, each with its client connected to both servers:
//   no client;
//   an idle publisher of ours: a Karvel publisher of M2FloatValue0 (through
//     the middleware and its transport, as a script's) that has published
//     once;
//   an idle subscriber of ours: a Karvel subscriber of M2FloatValue0 with its
//     defaults (a monitored item sampled every second), nothing written;
//   a plain open62541 subscriber that asks for what ours asks for (a
//     subscription publishing every 20 ms with a keep-alive every 25 cycles
//     and a lifetime of 1500, one item sampled every second): what a client
//     costs the server when it asks for this, whoever asks.
// The plain server is open62541's minimal configuration with the node and
// m2-server's lower bounds of the intervals, driven as UA_Server_run drives
// it (see server_pair.hpp): open62541's own loop, which turns without
// waiting through the last millisecond before each of its timers, where
// m2-server's sleeps. Everything runs on the machine as it is and then,
// unless --no-load is given, with one CPU-bound process per core.
//
// --server measures another m2-server program (an older build, say) in
// place of the one built with the benchmark. Run with
// "--plain-server PORT", the benchmark is the plain server itself.

#include <generated/M2OpcUaImpl.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <zeb/ps.hpp>
#include <zeb/typeTraits.hpp>
#include <zeb/zeb.hpp>

#include "plain_clients.hpp"
#include "server_pair.hpp"

namespace {

using namespace std::chrono_literals;
using ST = generated::opcua::m2Types::M2FloatValue0;
using T = ST::Interface;

std::string uriOf(std::string const& endpoint) {
    return endpoint + "#ns=1;s=" + m2bench::pairNode;
}

// A publisher of ours that has published once and idles.
struct OursPublisher {
    explicit OursPublisher(std::string const& endpoint) {
        std::string const uri = uriOf(endpoint);
        publisher.reset(static_cast<orv::zeb::ps::Publisher<T>*>(factory.getZeb(uri)->getPublisher(
            orv::zeb::ZebTypeTraits<T, true>::libraryName, orv::zeb::ZebTypeTraits<T, true>::name, uri, {}, {})));
        ST data;
        data.setValue0(1.5f);
        publisher->publish(data, 5s);
    }
    orv::zeb::WexFactory factory;
    std::unique_ptr<orv::zeb::ps::Publisher<T>> publisher;
};

// A subscriber of ours, with its defaults, that nobody writes to.
struct OursSubscriber {
    explicit OursSubscriber(std::string const& endpoint) : subscriber(factory.getSubscriber<T>(uriOf(endpoint), {}, {})) {}
    orv::zeb::WexFactory factory;
    std::unique_ptr<orv::zeb::ps::Subscriber<T>> subscriber;
};

struct Case {
    char const* name;
    std::function<std::shared_ptr<void>(std::string const& endpoint)> connect;  // null: no client
};

std::vector<Case> const cases = {
    {"no client", nullptr},
    {"idle publisher of ours", [](std::string const& e) { return std::make_shared<OursPublisher>(e); }},
    {"idle subscriber of ours", [](std::string const& e) { return std::make_shared<OursSubscriber>(e); }},
    {"plain subscriber, as ours asks",
     [](std::string const& e) {
         return std::make_shared<m2bench::PlainSubscriber>(e, m2bench::pairNode, 20.0, 1000.0, 25, 1500);
     }},
};

void pass(m2bench::ServerPair const& servers, char const* title, double seconds) {
    std::printf("== %s, %.1f s per case\n", title, seconds);
    std::printf("%-32s %28s   %28s\n", "", "CPU % of a core", "wake-ups/s");
    std::printf("%-32s %10s %10s %6s   %10s %10s %6s\n", "case", "m2-server", "plain", "ratio", "m2-server", "plain",
                "ratio");
    for (Case const& c : cases) {
        std::shared_ptr<void> oursClient, plainClient;
        if (c.connect) {
            oursClient = c.connect(servers.oursEndpoint());
            plainClient = c.connect(servers.plainEndpoint());
        }
        // Past the connection and the first notifications: both idle now.
        std::this_thread::sleep_for(1s);
        auto const [o, p] = servers.measure(seconds);
        std::printf("%-32s %10.3f %10.3f %6.2f   %10.1f %10.1f %6.2f\n", c.name, o.cpuPercent, p.cpuPercent,
                    m2bench::ratio(o.cpuPercent, p.cpuPercent), o.wakeupsPerSecond, p.wakeupsPerSecond,
                    m2bench::ratio(o.wakeupsPerSecond, p.wakeupsPerSecond));
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string server = M2_SERVER_PROGRAM;
    double seconds = 5;
    bool withLoad = true;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--plain-server" && i + 1 < argc)
            return m2bench::runPlainServer(static_cast<std::uint16_t>(std::atoi(argv[++i])));
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--server" && i + 1 < argc) {
            server = argv[++i];
        } else if (arg == "--no-load") {
            withLoad = false;
        } else {
            std::cerr << "usage: server_idle_bench [--seconds N] [--server PATH] [--no-load]\n";
            return 2;
        }
    }
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator().configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);

    m2bench::ServerPair const servers(server);  // before any load
    pass(servers, "the machine as it is", seconds);
    if (withLoad) {
        m2bench::Load load;
        pass(servers, "with one CPU-bound process per core", seconds);
    }
    return 0;
}
