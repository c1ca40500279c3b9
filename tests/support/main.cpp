// main() of every GoogleTest executable: log4cplus is set up once, writing
// errors to the console, so that a library's log records are visible and
// tests can add their own appenders.

#include <gtest/gtest.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include "tsan_suppressions.hpp"

int main(int argc, char** argv) {
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator().configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
