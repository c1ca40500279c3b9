#pragma once

// What the queue tests share: the structure most of them use, a keyed
// structure of their own for the instance paths, classes foreign to both,
// and helpers for stderr, filters and bounded waits.

#include <generated/M2Queue.hpp>

#include <gtest/gtest.h>

#include "expect.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zeb/qos.hpp>
#include <zeb/util.hpp>

namespace queuetest {

using namespace std::chrono_literals;
using orv::zeb::ps::DataEvent;
using orv::zeb::ps::DataEventFilter;
using orv::zeb::ps::InstanceEvent;
using orv::zeb::ps::InstanceState;
using orv::zeb::ps::Subscriber;
using orv::zeb::ps::Subscription;
namespace qos = orv::zeb::ps::qos;

using FloatT = m2Types::M2FloatValue0;
using Float = generated::opcua::m2Types::M2FloatValue0;
using Queue = orv::zeb::ps::queue::detail::QueuedSubscriberImpl<FloatT, Float>;
using Facade = orv::zeb::ps::queue::QueuedSubscriber<FloatT, Float>;
using Events = std::vector<std::shared_ptr<DataEvent<FloatT>>>;
using QoSList = std::vector<std::shared_ptr<qos::QoS>>;

inline std::unique_ptr<FloatT> sample(float value) {
    auto result = std::make_unique<Float>();
    result->setValue0(value);
    return result;
}

inline float valueOf(FloatT const& data) { return data.getValue0(); }

inline std::shared_ptr<Queue> makeQueue(long latencyMs = 0, long deadlineMs = 0) {
    QoSList list;
    if (latencyMs != 0) list.push_back(std::make_shared<qos::Latency>(std::chrono::milliseconds(latencyMs)));
    if (deadlineMs != 0) list.push_back(std::make_shared<qos::Deadline>(std::chrono::milliseconds(deadlineMs)));
    return std::make_shared<Queue>(list);
}

/// A sample received now with the current time as its source time.
inline void feed(Queue& queue, float value) {
    long const now = orv::zeb::util::currentTimeMillis();
    queue.newData(sample(value), orv::zeb::util::timestampToDouble(now), 1, now);
}

/// A filter of the given events (none: every event) and state.
inline DataEventFilter<FloatT> filterOf(std::set<InstanceEvent> events = {},
                                        InstanceState state = InstanceState::Any) {
    DataEventFilter<FloatT> filter;
    filter.instanceEvents = std::move(events);
    filter.instanceState = state;
    return filter;
}

/// The values of the queued samples, oldest first; events without valid
/// data show as NaN.
inline std::vector<float> queuedValues(Queue const& queue) {
    std::vector<float> values;
    for (auto const& event : queue.queue)
        values.push_back(event->hasValidData() ? valueOf(*event->getData()) : std::numeric_limits<float>::quiet_NaN());
    return values;
}

inline std::vector<float> valuesOf(std::vector<std::shared_ptr<FloatT>> const& samples) {
    std::vector<float> values;
    for (auto const& s : samples) values.push_back(valueOf(*s));
    return values;
}

/// M2FloatValue0 as another middleware might implement it.
class ForeignFloat : public FloatT {
public:
    std::unique_ptr<FloatT> clone() const override { return std::make_unique<ForeignFloat>(*this); }
    bool keyEquals(FloatT const&) const override { return false; }
    std::unique_ptr<FloatT> cloneKey() const override { return std::make_unique<ForeignFloat>(); }
    bool hasKey() const override { return false; }
    float getValue0() const override { return value; }
    void setValue0(float v) override { value = v; }

private:
    float value = 0;
};

/// A structure with a key, for the per-instance paths that none of the
/// package's structures takes.
class Keyed : public orv::zeb::ps::DataEntity<Keyed> {
public:
    virtual int key() const = 0;
    virtual int value() const = 0;
};

class KeyedImpl : public Keyed {
public:
    explicit KeyedImpl(int key = 0, int value = 0) : key_(key), value_(value) {}
    std::unique_ptr<Keyed> clone() const override { return std::make_unique<KeyedImpl>(*this); }
    bool keyEquals(Keyed const& other) const override { return other.key() == key_; }
    std::unique_ptr<Keyed> cloneKey() const override { return std::make_unique<KeyedImpl>(key_); }
    bool hasKey() const override { return true; }
    int key() const override { return key_; }
    int value() const override { return value_; }

private:
    int key_;
    int value_;
};

class ForeignKeyed : public Keyed {
public:
    std::unique_ptr<Keyed> clone() const override { return std::make_unique<ForeignKeyed>(); }
    bool keyEquals(Keyed const&) const override { return false; }
    std::unique_ptr<Keyed> cloneKey() const override { return std::make_unique<ForeignKeyed>(); }
    bool hasKey() const override { return true; }
    int key() const override { return 0; }
    int value() const override { return 0; }
};

using KeyedQueue = orv::zeb::ps::queue::detail::QueuedSubscriberImpl<Keyed, KeyedImpl>;

inline std::unique_ptr<Keyed> keyed(int key, int value) { return std::make_unique<KeyedImpl>(key, value); }

/// Collects what is written to std::cerr while it lives.
class CerrCapture {
public:
    CerrCapture() : previous_(std::cerr.rdbuf(text_.rdbuf())) {}
    ~CerrCapture() { std::cerr.rdbuf(previous_); }
    CerrCapture(CerrCapture const&) = delete;
    CerrCapture& operator=(CerrCapture const&) = delete;
    std::string str() const { return text_.str(); }

private:
    std::ostringstream text_;
    std::streambuf* previous_;
};

/// Runs `f` on a thread of its own and waits at most `bound` for it. A call
/// that does not finish is a lock-up: the test process is ended at once,
/// since its objects are still in use.
template <class F>
void finishesWithin(std::chrono::milliseconds bound, F f) {
    std::promise<void> done;
    auto finished = done.get_future();
    std::thread worker([&] {
        try {
            f();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    if (finished.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "locked up: the call did not finish within %lld ms\n",
                     static_cast<long long>(bound.count()));
        std::abort();
    }
    worker.join();
    finished.get();
}

}  // namespace queuetest
