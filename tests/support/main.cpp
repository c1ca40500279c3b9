// main() of every GoogleTest executable: log4cplus is set up once, writing
// errors to the console, so that a library's log records are visible and
// tests can add their own appenders.

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

// open62541 1.4 takes its service lock and its event-loop lock in either
// order within one thread (building a server, connecting a client, timer
// callbacks), which ThreadSanitizer reports as a potential deadlock. Our
// code never calls open62541 while holding a lock of its own, so reports
// about open62541's own locks are dropped; every other report stays.
#if defined(__SANITIZE_THREAD__)
extern "C" char const* __tsan_default_suppressions() {
    return "deadlock:libopen62541.so\n";
}
#endif

int main(int argc, char** argv) {
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator().configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
