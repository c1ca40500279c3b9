// The publishing interval's trade-off: what a connected client holding one
// subscription with one monitored item costs m2-server, and how soon a
// change of the value reaches it, for publishing intervals from 5 to 100 ms;
// beside a plain open62541 server with the same clients in the same run.
//
//   publishing_interval_bench [--seconds N] [--clients K] [--changes M]
//                             [--server PATH] [--no-load]
//
// Per interval:
//   cost: one plain open62541 client, then K of them (default 10), connected
//     to each server, each with a subscription at the interval (a keep-alive
//     every 50 cycles, as the transport asks) and one item of M2FloatValue0
//     sampled once a cycle, nothing written; each server's CPU time and
//     wake-ups over N seconds (default 5), less those with nobody
//     connected, per client. open62541 runs the cycles of subscriptions with
//     the same interval together, so that each of K clients costs less than
//     one alone;
//   latency: one such subscriber and a plain writer per server; M changes
//     (default 40) written at random moments, so that each falls anywhere in
//     a publishing cycle; a change's latency runs from just before its write
//     is sent to the arrival of its notification.
// The plain server is that of server_idle_bench (server_pair.hpp). It runs on
// the machine as it is and then, unless --no-load is given, with one
// CPU-bound process per core.
//
// Measured on the 8-core development machine, a virtual machine shared with
// other work (load average 32-37 while it ran, so the CPU figures are high
// and rough; the wake-ups are steady), m2-server with one client:
//
//   interval  wake-ups/s  CPU % of a core   latency, ms: median  90 %   max
//                         as is / loaded
//      5 ms      240       7.2 / 4.7                     2.9   6.1   10.4
//     10 ms      116       4.6 / 3.5                     4.8   9.2   11.5
//     20 ms       60       2.0 / 2.0                    12.1  19.5   20.3
//     50 ms       22       1.1 / 0.6                    22.0  39.6   45.1
//    100 ms       11       0.4 / 0.4                    50.9  86.7   98.5
//
// The plain server costs about as much (ours over plain 0.5-1.3 at 5-50 ms;
// its loop also turns without waiting before each cycle) and delivers as
// fast. A change waits for the next cycle: half an interval on average, a
// whole one at most. A subscribing client costs the server one wake-up a
// cycle, whose price is the machine's: a few tens of µs here with a load
// average near 10, some 350 µs near 35, most of it the virtual machine's
// switching.
//
// The transport's interval: 20 ms. Against 10 ms it halves what each
// subscribing process costs the server (50 wake-ups a second instead of
// 100) and adds 5 ms to a change's wait on average, 10 ms at most, next to
// a subscriber's default sampling period of a second; 5 ms would double the
// cost of 10 ms to save 2.5 ms. One value is queued per item, so an item sampled
// faster than the subscription publishes delivers at most one value a
// cycle: a subscriber that asks for a period under 20 ms needs a deeper
// queue, or the interval to follow the shortest period on the connection.
//
// Run with "--plain-server PORT", the benchmark is the plain server itself.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plain_clients.hpp"
#include "server_pair.hpp"

namespace {

using namespace std::chrono_literals;
using m2bench::PlainSubscriber;
using m2bench::PlainWriter;
using m2bench::ServerPair;

constexpr double intervals[] = {5, 10, 20, 50, 100};
constexpr UA_UInt32 keepAliveCount = 50;

struct Settings {
    double seconds = 5;
    int clients = 10;
    int changes = 40;
};

struct Latency {
    double median = 0, p90 = 0, max = 0;  // ms
    int lost = 0;  // changes that did not arrive within 2 s
};

// Latencies of `changes` changes written by a writer and seen by a
// subscriber, both plain clients of `endpoint`.
Latency latency(std::string const& endpoint, double intervalMs, int changes, std::mt19937& random) {
    PlainSubscriber subscriber(endpoint, m2bench::pairNode, intervalMs, -1, keepAliveCount);
    PlainWriter writer(endpoint, m2bench::pairNode);
    std::uniform_real_distribution<double> phase(0, intervalMs);
    std::vector<double> ms;
    Latency result;
    static float value = 0;
    for (int i = 0; i < changes; ++i) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(intervalMs + phase(random)));
        value += 1;
        auto const sent = PlainSubscriber::Clock::now();
        writer.write(value);
        auto const arrived = subscriber.arrivalOf(value, 2s);
        if (!arrived) {
            ++result.lost;
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(*arrived - sent).count());
    }
    if (ms.empty()) return result;
    std::sort(ms.begin(), ms.end());
    result.median = ms[ms.size() / 2];
    result.p90 = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
    result.max = ms.back();
    return result;
}

struct Cost {
    m2bench::Figures ours, plain;  // per client, less what the server spends with nobody connected
};

// What `clients` idle subscribers at `intervalMs` cost each server, per
// client.
Cost cost(ServerPair const& servers, double intervalMs, int clients, double seconds, Cost const& idle) {
    std::vector<std::unique_ptr<PlainSubscriber>> held;
    for (int i = 0; i < clients; ++i) {
        held.push_back(std::make_unique<PlainSubscriber>(servers.oursEndpoint(), m2bench::pairNode, intervalMs, -1,
                                                         keepAliveCount));
        held.push_back(std::make_unique<PlainSubscriber>(servers.plainEndpoint(), m2bench::pairNode, intervalMs, -1,
                                                         keepAliveCount));
    }
    std::this_thread::sleep_for(1s);  // past the first notifications
    auto const [o, p] = servers.measure(seconds);
    auto const perClient = [clients](m2bench::Figures const& f, m2bench::Figures const& base) {
        return m2bench::Figures{(f.cpuPercent - base.cpuPercent) / clients,
                                (f.wakeupsPerSecond - base.wakeupsPerSecond) / clients};
    };
    return {perClient(o, idle.ours), perClient(p, idle.plain)};
}

void pass(ServerPair const& servers, char const* title, Settings const& settings) {
    std::printf("== %s: %.1f s per cost, %d changes per latency\n", title, settings.seconds, settings.changes);
    auto const [oursIdle, plainIdle] = servers.measure(settings.seconds);
    Cost const idle{oursIdle, plainIdle};
    std::printf("nobody connected: m2-server %.3f %%, plain %.3f %% of a core\n", oursIdle.cpuPercent,
                plainIdle.cpuPercent);
    std::printf("cost per client      %28s   %28s   %26s\n", "one client: CPU % of a core", "wake-ups/s",
                ("each of " + std::to_string(settings.clients) + ": CPU % of a core").c_str());
    std::printf("%-9s %20s %9s %6s   %10s %10s %6s   %9s %9s %6s\n", "interval", "m2-server", "plain", "ratio",
                "m2-server", "plain", "ratio", "m2-server", "plain", "ratio");
    std::vector<Latency> oursLatency, plainLatency;
    std::mt19937 random(7);
    for (double interval : intervals) {
        Cost const one = cost(servers, interval, 1, settings.seconds, idle);
        Cost const many = cost(servers, interval, settings.clients, settings.seconds, idle);
        std::printf("%6.0f ms %20.3f %9.3f %6.2f   %10.1f %10.1f %6.2f   %9.3f %9.3f %6.2f\n", interval,
                    one.ours.cpuPercent, one.plain.cpuPercent, m2bench::ratio(one.ours.cpuPercent, one.plain.cpuPercent),
                    one.ours.wakeupsPerSecond, one.plain.wakeupsPerSecond,
                    m2bench::ratio(one.ours.wakeupsPerSecond, one.plain.wakeupsPerSecond), many.ours.cpuPercent,
                    many.plain.cpuPercent, m2bench::ratio(many.ours.cpuPercent, many.plain.cpuPercent));
        std::fflush(stdout);
        oursLatency.push_back(latency(servers.oursEndpoint(), interval, settings.changes, random));
        plainLatency.push_back(latency(servers.plainEndpoint(), interval, settings.changes, random));
    }
    std::printf("latency, ms          %37s   %37s   %6s\n", "m2-server", "plain", "");
    std::printf("%-9s %8s %8s %8s %10s   %8s %8s %8s %10s   %6s\n", "interval", "median", "90 %", "max", "not seen",
                "median", "90 %", "max", "not seen", "ratio");
    for (std::size_t i = 0; i < std::size(intervals); ++i) {
        Latency const& o = oursLatency[i];
        Latency const& p = plainLatency[i];
        std::printf("%6.0f ms %8.2f %8.2f %8.2f %10d   %8.2f %8.2f %8.2f %10d   %6.2f\n", intervals[i], o.median, o.p90,
                    o.max, o.lost, p.median, p.p90, p.max, p.lost, m2bench::ratio(o.median, p.median));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string server = M2_SERVER_PROGRAM;
    Settings settings;
    bool withLoad = true;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--plain-server" && i + 1 < argc)
            return m2bench::runPlainServer(static_cast<std::uint16_t>(std::atoi(argv[++i])));
        if (arg == "--seconds" && i + 1 < argc) {
            settings.seconds = std::atof(argv[++i]);
        } else if (arg == "--clients" && i + 1 < argc) {
            settings.clients = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--changes" && i + 1 < argc) {
            settings.changes = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--server" && i + 1 < argc) {
            server = argv[++i];
        } else if (arg == "--no-load") {
            withLoad = false;
        } else {
            std::cerr << "usage: publishing_interval_bench [--seconds N] [--clients K] [--changes M] [--server PATH] "
                         "[--no-load]\n";
            return 2;
        }
    }
    ServerPair const servers(server);  // before any load
    pass(servers, "the machine as it is", settings);
    if (withLoad) {
        m2bench::Load load;
        pass(servers, "with one CPU-bound process per core", settings);
    }
    return 0;
}
