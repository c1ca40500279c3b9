/*
 * Out-of-line constructors and destructors of the quality-of-service entries: Latency and Deadline
 * for publish-subscribe, which keep their milliseconds in DurationBasedQoS, and ReplyTime for
 * request-reply, which keeps its own duration.
 */
#include <zeb/qos.hpp>

namespace orv::zeb::ps::qos {

QoS::~QoS() = default;

DurationBasedQoS::DurationBasedQoS(std::chrono::milliseconds duration) : duration_(duration) {}
DurationBasedQoS::~DurationBasedQoS() = default;

Latency::Latency(std::chrono::milliseconds duration) : DurationBasedQoS(duration) {}
Latency::~Latency() = default;

Deadline::Deadline(std::chrono::milliseconds duration) : DurationBasedQoS(duration) {}
Deadline::~Deadline() = default;

}  // namespace orv::zeb::ps::qos

namespace orv::zeb::rr::qos {

QoS::~QoS() = default;

ReplyTime::ReplyTime(std::chrono::milliseconds duration) : duration_(duration) {}
ReplyTime::~ReplyTime() = default;

}  // namespace orv::zeb::rr::qos
