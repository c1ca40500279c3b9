// The log set-up a Python process gets when it made none of its own: the
// middleware and the transport log through log4cplus, and a script has no
// way to configure it, so without this every warning would be lost.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include "registration.hpp"

namespace vedovezu {

namespace {

// Whether anything in the process (the program itself, another module) has
// already given log4cplus an appender, on the root or on any named logger.
bool anyAppender() {
    if (!log4cplus::Logger::getRoot().getAllAppenders().empty()) return true;
    for (auto logger : log4cplus::Logger::getCurrentLoggers())
        if (!logger.getAllAppenders().empty()) return true;
    return false;
}

// WARN and above to standard error, one line each: local time, level,
// logger, message. open62541's own records only from ERROR on: its warnings
// come with every connection and say nothing the transport does not.
void logWarningsToStandardError() {
    log4cplus::SharedAppenderPtr appender(new log4cplus::ConsoleAppender(/*logToStdErr=*/true,
                                                                         /*immediateFlush=*/true));
    appender->setName(LOG4CPLUS_TEXT("vedovezu-stderr"));
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>(
        LOG4CPLUS_TEXT("%D{%Y-%m-%d %H:%M:%S.%q} %-5p %c - %m%n")));
    auto root = log4cplus::Logger::getRoot();
    root.addAppender(appender);
    root.setLogLevel(log4cplus::WARN_LOG_LEVEL);
    log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("wex.zeb.opcua.transport.open62541"))
        .setLogLevel(log4cplus::ERROR_LOG_LEVEL);
}

}  // namespace

void configureLogging() {
    if (anyAppender()) return;
    if (char const* file = std::getenv("ZEB_LOG4CPLUS_PROPERTIES"); file && *file) {
        if (std::ifstream(file).good()) {
            log4cplus::PropertyConfigurator::doConfigure(LOG4CPLUS_C_STR_TO_TSTRING(file));
            if (anyAppender()) return;
            std::cerr << "vedovezu: the log4cplus properties file " << file
                      << " (ZEB_LOG4CPLUS_PROPERTIES) sets up no appender;"
                         " logging WARN and above to standard error\n";
        } else {
            std::cerr << "vedovezu: cannot read the log4cplus properties file " << file
                      << " (ZEB_LOG4CPLUS_PROPERTIES); logging WARN and above to standard error\n";
        }
    }
    logWarningsToStandardError();
}

}  // namespace vedovezu
