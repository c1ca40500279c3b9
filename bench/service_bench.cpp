// Calls answered by the service host, against the package server's built-in
// rule: synchronous C++ clients (1 and 4 threads) call OpRpcSystemStop at
//   builtin  - the package's own method, answered on the server thread;
//   cpp      - a C++ service registered with the host, answered by a worker;
//   cppasync - a C++ asynchronous service answering with a ready future;
//   pysync   - a Python synchronous service (when a Python service process
//   pyasync    is given, see below), and a Python asynchronous one.
// Prints calls per second and, per thread count, each one's time per call
// over the C++ service's and over the built-in rule's.
//
//   service_bench [--python <endpoint>]
//
// With --python, <endpoint> is a host serving OpRpcSystemStop as "pysync"
// and "pyasync" (scripts/run starts one); without it the Python rows are
// left out.

#include <m2server/ServiceHost.hpp>

#include <m2Types/M2.hpp>

#include <zeb/qos.hpp>
#include <zeb/rr.hpp>
#include <zeb/zeb.hpp>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct CppStop : m2Types::OpRpcSystemStop {
    bool RPC_Stop(bool a) override { return a; }
};

struct CppAsyncStop : m2Types::AsyncOpRpcSystemStop {
    boost::future<bool> RPC_Stop(bool a) override { return boost::make_ready_future(a); }
};

std::string uriOf(std::string const& endpoint, std::string const& object) {
    return endpoint + "#ns=1;s=" + object + ",ns=1;s=" + object + ".RPC_Stop";
}

// Calls per second of `threads` clients calling for `length` after a warm-up.
double callsPerSecond(std::string const& uri, int threads, std::chrono::milliseconds length) {
    orv::zeb::WexFactory factory;
    std::vector<std::unique_ptr<m2Types::OpRpcSystemStopSync>> clients;
    for (int i = 0; i < threads; ++i) {
        clients.push_back(factory.getClient<m2Types::OpRpcSystemStopSync>(uri, {}, {}));
        for (int w = 0; w < 50; ++w)
            if (!clients.back()->RPC_Stop(true))
                throw std::runtime_error("wrong answer from " + uri);
    }
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> callers;
    for (auto& client : clients)
        callers.emplace_back([&, c = client.get()] {
            go.wait();
            long mine = 0;
            while (!stop) {
                c->RPC_Stop((mine & 1) != 0);
                ++mine;
            }
            calls += mine;
        });
    auto const began = Clock::now();
    start.set_value();
    std::this_thread::sleep_for(length);
    stop = true;
    for (auto& t : callers)
        t.join();
    double const seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return static_cast<double>(calls) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    log4cplus::Initializer logging;
    // Warnings and errors only, on standard error: the table is the output.
    log4cplus::BasicConfigurator(log4cplus::Logger::getDefaultHierarchy(), true).configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::WARN_LOG_LEVEL);
    std::string python;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--python")
            python = argv[i + 1];

    m2server::ServiceHost host(0, 4);
    host.registerService("cpp", std::make_shared<CppStop>(), "m2", "m2Types_OpRpcSystemStop");
    host.registerService("cppasync", std::make_shared<CppAsyncStop>(), "m2", "m2Types_AsyncOpRpcSystemStop");

    std::vector<std::pair<std::string, std::string>> targets{
        {"builtin", uriOf(host.endpoint(), "OpRpcSystemStop")}, {"cpp", uriOf(host.endpoint(), "cpp")},
        {"cppasync", uriOf(host.endpoint(), "cppasync")}};
    if (!python.empty()) {
        targets.emplace_back("pysync", uriOf(python, "pysync"));
        targets.emplace_back("pyasync", uriOf(python, "pyasync"));
    }
    std::printf("%-8s %8s %12s %14s %16s\n", "target", "threads", "calls/s", "time/call:cpp", "time/call:builtin");
    for (int threads : {1, 4}) {
        // Three rounds over all targets, each keeping its best: a burst of
        // load on a shared machine then spoils one round, not a ratio.
        std::map<std::string, double> rate;
        for (int round = 0; round < 3; ++round)
            for (auto const& [name, uri] : targets) {
                double measured = 0;
                try {
                    measured = callsPerSecond(uri, threads, 1s);
                } catch (std::exception const& e) {
                    std::fprintf(stderr, "service_bench: %s: %s\n", name.c_str(), e.what());
                    return 1;
                }
                rate[name] = std::max(rate[name], measured);
            }
        for (auto const& [name, uri] : targets)
            std::printf("%-8s %8d %12.0f %14.2f %16.2f\n", name.c_str(), threads, rate[name],
                        rate["cpp"] / rate[name], rate["builtin"] / rate[name]);
    }
    return 0;
}
