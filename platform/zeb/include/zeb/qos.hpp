#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <zeb/export.hpp>

// Quality-of-service settings. Entities receive them as lists of shared
// pointers to the polymorphic root and pick out the kinds they understand
// with dynamic_cast; kinds they do not know are ignored.

namespace orv::zeb::ps::qos {

class ZEB_API QoS {
public:
    virtual ~QoS();
};

/// A QoS that carries one duration in milliseconds.
class ZEB_API DurationBasedQoS : public virtual QoS {
public:
    explicit DurationBasedQoS(std::chrono::milliseconds duration);
    ~DurationBasedQoS() override;
    std::chrono::milliseconds getDuration() const { return duration_; }

private:
    std::chrono::milliseconds duration_;
};

/// Largest accepted age of a sample when it is received.
class ZEB_API Latency : public virtual DurationBasedQoS {
public:
    explicit Latency(std::chrono::milliseconds duration);
    ~Latency() override;
};

/// How long a received sample stays valid.
class ZEB_API Deadline : public virtual DurationBasedQoS {
public:
    explicit Deadline(std::chrono::milliseconds duration);
    ~Deadline() override;
};

using QoSList = std::vector<std::shared_ptr<QoS>>;

}  // namespace orv::zeb::ps::qos

namespace orv::zeb::rr::qos {

class ZEB_API QoS {
public:
    virtual ~QoS();
};

/// How long a request/reply client waits for a reply.
class ZEB_API ReplyTime : public virtual QoS {
public:
    explicit ReplyTime(std::chrono::milliseconds duration);
    ~ReplyTime() override;
    std::chrono::milliseconds getDuration() const { return duration_; }

private:
    std::chrono::milliseconds duration_;
};

using QoSList = std::vector<std::shared_ptr<QoS>>;

}  // namespace orv::zeb::rr::qos
