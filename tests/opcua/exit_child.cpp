// A program that ends while its publishers live and their writes are in
// flight, as a careless script does, or while a subscriber's listener never
// returns: started by exit_test, which wants it to end with status 0 every
// time, soon after main returns.
//
//     exit_child <server endpoint>
//     exit_child <server endpoint> stuck-listener poll|monitored
//     exit_child <server endpoint> frozen-server <server pid>
//
// With a stuck listener, or once it has frozen the server (SIGSTOP) and
// filled its socket with large writes, it writes "leaving at <steady
// clock, ns>" to standard error as main is about to return.

#include <generated/M2OpcUaImpl.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <signal.h>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <zeb/typeTraits.hpp>
#include <zeb/exceptions.hpp>
#include <zeb/zeb.hpp>

#include <tsan_suppressions.hpp>

// The publishers and the factory are left alive on purpose.
#if defined(__SANITIZE_ADDRESS__)
extern "C" char const* __asan_default_options() {
    return "detect_leaks=0";
}
#endif

namespace {

// A publisher of `structure`, never deleted: alive when the program ends.
template <class ST>
orv::zeb::ps::Publisher<typename ST::Interface>* publisher(orv::zeb::WexFactory& factory, std::string const& endpoint,
                                                           char const* structure) {
    using T = typename ST::Interface;
    std::string const uri = endpoint + "#ns=1;s=" + structure;
    return static_cast<orv::zeb::ps::Publisher<T>*>(factory.getZeb(uri)->getPublisher(
        orv::zeb::ZebTypeTraits<T, true>::libraryName, orv::zeb::ZebTypeTraits<T, true>::name, uri, {}, {}));
}

template <class ST>
void publishWithoutWaiting(orv::zeb::WexFactory& factory, std::string const& endpoint, char const* structure) {
    auto* target = publisher<ST>(factory, endpoint, structure);
    auto const sample = target->createDataEntity();
    for (int i = 0; i < 200; ++i) target->publish(*sample, std::chrono::milliseconds(0));
}

void sayLeaving() {
    auto const now = std::chrono::steady_clock::now().time_since_epoch();
    std::fprintf(stderr, "leaving at %lld\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

// A queued subscriber whose listener, once called, waits for ever; returns
// once it has been called.
int leaveWithAStuckListener(orv::zeb::WexFactory& factory, std::string const& endpoint, bool poll) {
    using T = generated::opcua::m2Types::M2FloatValue0::Interface;
    std::string const uri = endpoint + "#ns=1;s=M2FloatValue0";
    orv::zeb::Zeb::Properties properties{{"opc.ps.pollingPeriodMs", "10"}};
    if (poll) properties.emplace("opc.ps.usePollSubscriber", "1");
    // Never destroyed: all of them are alive when the program ends.
    using Traits = orv::zeb::ZebTypeTraits<T, true>;
    auto zeb = factory.getZeb(uri);
    auto* subscriber = static_cast<orv::zeb::ps::Subscriber<T>*>(
        zeb->getSubscriber(Traits::libraryName, Traits::name, uri, {}, properties));
    auto* publisher =
        static_cast<orv::zeb::ps::Publisher<T>*>(zeb->getPublisher(Traits::libraryName, Traits::name, uri, {}, {}));
    auto* never = new std::promise<void>();
    auto* inside = new std::atomic<bool>(false);
    auto* subscription = new std::unique_ptr<orv::zeb::ps::Subscription>(subscriber->subscribeAsync(
        orv::zeb::ps::DataEventFilter<T>(), [never, inside](orv::zeb::ps::Subscriber<T>&, auto const&) {
            inside->store(true);
            never->get_future().wait();
        }));
    (void)subscription;
    auto const sample = publisher->createDataEntity();
    for (int value = 1; value < 2000 && !inside->load(); ++value) {
        sample->setValue0(static_cast<float>(value));
        publisher->publish(*sample, std::chrono::seconds(5));
        for (int i = 0; i < 5 && !inside->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!inside->load()) {
        std::fprintf(stderr, "the listener was never called\n");
        return 3;
    }
    sayLeaving();
    return 0;
}

// Whether every thread of process `pid` is stopped.
bool stopped(pid_t pid) {
    DIR* const tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks) return false;
    bool all = true;
    int seen = 0;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        auto const close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue;
        ++seen;
        if (line[close + 2] != 'T' && line[close + 2] != 't') all = false;
    }
    closedir(tasks);
    return all && seen > 0;
}

// Connects, freezes the server, writes more than its socket and ours take
// without waiting, then a write that waits 500 ms; returns with the server
// still frozen.
int leaveWithAFrozenServer(orv::zeb::WexFactory& factory, std::string const& endpoint, pid_t server) {
    using Small = generated::opcua::m2Types::M2FloatValue0;
    using Large = generated::opcua::m2Types::M2StringVector15;
    auto* small = publisher<Small>(factory, endpoint, "M2FloatValue0");
    auto* large = publisher<Large>(factory, endpoint, "M2StringVector15");
    auto const value = small->createDataEntity();
    small->publish(*value, std::chrono::seconds(30));  // connected
    kill(server, SIGSTOP);
    while (!stopped(server)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto const sample = large->createDataEntity();
    std::vector<std::string> strings(15, std::string(512 * 1024, 'x'));
    sample->setValue0(strings);
    for (int i = 0; i < 4; ++i) large->publish(*sample, std::chrono::milliseconds(0));
    try {
        small->publish(*value, std::chrono::milliseconds(500));
        std::fprintf(stderr, "a frozen server answered\n");
        return 3;
    } catch (orv::zeb::TimeoutException const&) {
    }
    sayLeaving();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool const stuck = argc == 4 && std::strcmp(argv[2], "stuck-listener") == 0;
    bool const frozen = argc == 4 && std::strcmp(argv[2], "frozen-server") == 0;
    if (argc != 2 && !stuck && !frozen) {
        std::fprintf(stderr,
                     "usage: exit_child <server endpoint> [stuck-listener poll|monitored | frozen-server <pid>]\n");
        return 2;
    }
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator().configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    // Never destroyed either: its middleware instance lives on too.
    auto* factory = new orv::zeb::WexFactory();
    if (stuck) return leaveWithAStuckListener(*factory, argv[1], std::strcmp(argv[3], "poll") == 0);
    if (frozen) return leaveWithAFrozenServer(*factory, argv[1], static_cast<pid_t>(std::stol(argv[3])));
    publishWithoutWaiting<generated::opcua::m2Types::M2FloatValue0>(*factory, argv[1], "M2FloatValue0");
    publishWithoutWaiting<generated::opcua::m2Types::M2Uint16Vector62>(*factory, argv[1], "M2Uint16Vector62");
    publishWithoutWaiting<generated::opcua::m2Types::M2StringVector15>(*factory, argv[1], "M2StringVector15");
    return 0;
}
