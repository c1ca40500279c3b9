// A program that ends while its publishers live and their writes are in
// flight, as a careless script does: started by exit_test, which wants it to
// end with status 0 every time.
//
//     exit_child <server endpoint>

#include <generated/M2OpcUaImpl.hpp>

#include <chrono>
#include <cstdio>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: exit_child <server endpoint>\n");
        return 2;
    }
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator().configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::TRACE_LOG_LEVEL);
    // Never destroyed either: its middleware instance lives on too.
    auto* factory = new orv::zeb::WexFactory();
    publishWithoutWaiting<generated::opcua::m2Types::M2FloatValue0>(*factory, argv[1], "M2FloatValue0");
    publishWithoutWaiting<generated::opcua::m2Types::M2Uint16Vector62>(*factory, argv[1], "M2Uint16Vector62");
    publishWithoutWaiting<generated::opcua::m2Types::M2StringVector15>(*factory, argv[1], "M2StringVector15");
    return 0;
}
