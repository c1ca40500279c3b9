#pragma once

// Captures the log records of one logger for a test.

#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

namespace m2test {

struct LogRecord {
    std::string logger;
    log4cplus::LogLevel level;
    std::string message;
};

class LogCapture {
public:
    /// Captures `loggerName` from `level` on, for the life of this object.
    /// With `passOn` false the records go nowhere else (not to the console),
    /// for tests that cause many of them on purpose.
    explicit LogCapture(std::string const& loggerName, log4cplus::LogLevel level = log4cplus::TRACE_LOG_LEVEL,
                        bool passOn = true)
        : logger_(log4cplus::Logger::getInstance(loggerName)),
          oldLevel_(logger_.getLogLevel()),
          oldAdditivity_(logger_.getAdditivity()),
          appender_(new Appender(*this)) {
        logger_.setLogLevel(level);
        if (!passOn) logger_.setAdditivity(false);
        logger_.addAppender(appender_);
    }
    ~LogCapture() {
        logger_.removeAppender(appender_);
        logger_.setAdditivity(oldAdditivity_);
        logger_.setLogLevel(oldLevel_);
    }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<LogRecord> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    std::vector<std::string> messages(log4cplus::LogLevel level) const {
        std::vector<std::string> result;
        for (auto const& r : records())
            if (r.level == level) result.push_back(r.message);
        return result;
    }

private:
    class Appender : public log4cplus::Appender {
    public:
        explicit Appender(LogCapture& owner) : owner_(owner) {}
        ~Appender() override { destructorImpl(); }
        void close() override {}

    protected:
        void append(log4cplus::spi::InternalLoggingEvent const& event) override {
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            owner_.records_.push_back({event.getLoggerName(), event.getLogLevel(), event.getMessage()});
        }

    private:
        LogCapture& owner_;
    };

    log4cplus::Logger logger_;
    log4cplus::LogLevel oldLevel_;
    bool oldAdditivity_;
    log4cplus::SharedAppenderPtr appender_;
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

}  // namespace m2test
