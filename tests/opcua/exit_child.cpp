// A program that ends while its publishers live and their writes are in
// flight, as a careless script does, or while a subscriber's listener never
// returns: started by exit_test, which wants it to end with status 0 every
// time, soon after main returns.
//
//     exit_child <server endpoint>
//     exit_child <server endpoint> stuck-listener poll|monitored
//
// With a stuck listener it writes "leaving at <steady clock, ns>" to
// standard error as main is about to return.

#include <generated/M2OpcUaImpl.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <zeb/typeTraits.hpp>
#include <zeb/zeb.hpp>

#include <tsan_suppressions.hpp>

// The publishers and the factory are left alive on purpose.
#if defined(__SANITIZE_ADDRESS__)
extern "C" char const* __asan_default_options() {
    return "detect_leaks=0";
}
#endif

namespace {

template <class ST>
void publishWithoutWaiting(orv::zeb::WexFactory& factory, std::string const& endpoint, char const* structure) {
    using T = typename ST::Interface;
    std::string const uri = endpoint + "#ns=1;s=" + structure;
    // Never deleted: alive when the program ends.
    auto* publisher = static_cast<orv::zeb::ps::Publisher<T>*>(factory.getZeb(uri)->getPublisher(
        orv::zeb::ZebTypeTraits<T, true>::libraryName, orv::zeb::ZebTypeTraits<T, true>::name, uri, {}, {}));
    auto const sample = publisher->createDataEntity();
    for (int i = 0; i < 200; ++i) publisher->publish(*sample, std::chrono::milliseconds(0));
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
    auto const now = std::chrono::steady_clock::now().time_since_epoch();
    std::fprintf(stderr, "leaving at %lld\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool const stuck = argc == 4 && std::strcmp(argv[2], "stuck-listener") == 0;
    if (argc != 2 && !stuck) {
        std::fprintf(stderr, "usage: exit_child <server endpoint> [stuck-listener poll|monitored]\n");
        return 2;
    }
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator().configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    // Never destroyed either: its middleware instance lives on too.
    auto* factory = new orv::zeb::WexFactory();
    if (stuck) return leaveWithAStuckListener(*factory, argv[1], std::strcmp(argv[3], "poll") == 0);
    publishWithoutWaiting<generated::opcua::m2Types::M2FloatValue0>(*factory, argv[1], "M2FloatValue0");
    publishWithoutWaiting<generated::opcua::m2Types::M2Uint16Vector62>(*factory, argv[1], "M2Uint16Vector62");
    publishWithoutWaiting<generated::opcua::m2Types::M2StringVector15>(*factory, argv[1], "M2StringVector15");
    return 0;
}
