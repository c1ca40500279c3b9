#pragma once

// The OPC UA publisher of a structure: one OPC UA Write of the entity's nodes
// per published sample, its delegator, and the instance publishers made
// from it.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/optional.hpp>
#include <boost/thread/future.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <zeb/exceptions.hpp>
#include <zeb/opcua/UriHelper.hpp>
#include <zeb/opcua/detail/ps/basePubSub.hpp>
#include <zeb/ps.hpp>

namespace orv::zeb::opcua::detail::ps {

using WriteFuture = boost::future<OpcUaClient::WriteResult>;

/// What judging a write reply needs: the publisher's URI, nodes and logger.
/// Shared by the publisher and every write nobody waits for, so that a
/// reply arriving after the publisher is gone is still judged and reported.
struct WriteReplyCheck : WriteJudge {
    WriteReplyCheck(std::string uri, std::vector<SharedNodeId> nodeIds, log4cplus::Logger logger)
        : uri(std::move(uri)), nodeIds(std::move(nodeIds)), logger(std::move(logger)) {}

    std::string uri;
    std::vector<SharedNodeId> nodeIds;
    log4cplus::Logger logger;

    /// A write published with timeout 0 failed: logged at ERROR.
    void rejected(UA_WriteResponse const& reply) const override {
        try {
            check(reply);
        } catch (std::exception const& e) {
            failed(e);
        }
    }
    void failed(std::exception const& error) const override {
        if (logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) LOG4CPLUS_ERROR(logger, error.what());
    }

    /// "OpcUaPublisher for nodes" and, per node, a blank and its text.
    std::string publisherId() const {
        std::string id = "OpcUaPublisher for nodes";
        for (auto const& node : nodeIds) id += " " + nodeIdToString(*node);
        return id;
    }

    /// Takes the reply out of `reply` (rethrowing what the transport stored)
    /// and returns only when the write succeeded on every node; otherwise
    /// throws std::runtime_error naming the publisher, the failure and the URI.
    void check(WriteFuture& reply) const { check(*reply.get()); }

    /// The same for a reply at hand.
    void check(UA_WriteResponse const& reply) const {
        UA_WriteResponse const* const response = &reply;
        UA_StatusCode const service = response->responseHeader.serviceResult;
        if (service != UA_STATUSCODE_GOOD) {
            std::ostringstream message;
            message << publisherId() << ": write returned " << UA_StatusCode_name(service) << " Uri:" << uri;
            throw std::runtime_error(message.str());
        }
        if (response->resultsSize != nodeIds.size()) {
            std::ostringstream message;
            message << publisherId() << ": write returned " << response->resultsSize << " results, "
                    << "expected " << nodeIds.size() << " Uri:" << uri;
            throw std::runtime_error(message.str());
        }
        for (std::size_t i = 0; i < response->resultsSize; ++i) {
            if (response->results[i] == UA_STATUSCODE_GOOD) continue;
            std::ostringstream message;
            message << publisherId() << ": failed to write to node " << nodeIdToString(*nodeIds[i]) << ": "
                    << UA_StatusCode_name(response->results[i]) << " Uri:" << uri;
            throw std::runtime_error(message.str());
        }
    }
};

namespace publish {

/// A timeout as nanoseconds; a timeout too long for 64-bit nanoseconds
/// means no limit (nullopt), one too far below zero is simply past.
inline boost::optional<std::int64_t> timeoutNanoseconds(std::chrono::milliseconds timeout) {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000000;
    if (timeout.count() > limit) return boost::none;
    if (timeout.count() < -limit) return -limit * 1000000;
    return static_cast<std::int64_t>(timeout.count()) * 1000000;
}

/// A source timestamp in seconds since the Unix epoch as an OPC UA DateTime
/// and the 10-ps intervals below one tick. A timestamp that is not finite or
/// whose tick count does not fit is refused with std::invalid_argument.
inline void sourceTime(double seconds, UA_DateTime& dateTime, UA_UInt16& picoseconds) {
    constexpr std::int64_t unixEpoch = 116444736000000000LL;
    // Ticks within +-2^62 keep the sum with the epoch inside 64 bits.
    constexpr double range = 4611686018427387904.0;
    double const x = seconds * 10000000.0;
    if (!std::isfinite(x) || x >= range || x < -range)
        throw std::invalid_argument("source timestamp out of range: " + std::to_string(seconds));
    double const ticks = std::floor(x);
    dateTime = unixEpoch + static_cast<std::int64_t>(ticks);
    picoseconds = static_cast<UA_UInt16>((x - ticks) * 10000.0);
}

}  // namespace publish

template <class T, class ST>
class OpcUaInstancePublisher;

template <class T, class ST>
class OpcUaPublisher : protected OpcUaBasePubSub<T, ST>,
                       public orv::zeb::ps::Publisher<T>,
                       public std::enable_shared_from_this<OpcUaPublisher<T, ST>> {
    using Base = OpcUaBasePubSub<T, ST>;

public:
    OpcUaPublisher(std::string const& uri, std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>> const& qos,
                   orv::zeb::Zeb::Properties const& properties, std::shared_ptr<OpcUaZeb> const& zeb)
        : Base(uri, qos, properties, zeb),
          m_publisherLogger(publisherLogger()),
          m_reply(std::make_shared<WriteReplyCheck>(this->m_uri, this->m_nodeIds, m_publisherLogger)) {
        if (m_publisherLogger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL))
            LOG4CPLUS_TRACE(m_publisherLogger, "Publisher for " << uri << " created");
    }

    ~OpcUaPublisher() override {
        try {
            if (this->m_state.load() != CLOSED) close();
        } catch (...) {
            // Only a failing lock can get here; nothing is left to do.
        }
    }

    std::shared_ptr<orv::zeb::Zeb> getZeb() const override { return this->m_zeb; }

    std::unique_ptr<orv::zeb::ps::InstancePublisher<T>> createInstancePublisher(T const&) override {
        throw orv::zeb::IllegalStateException("createInstancePublisher not implemented");
    }

    void publish(T const& value, std::chrono::milliseconds const& timeout) override {
        internalPublish(value, timeout, boost::none);
    }
    void publish(double sourceTimestamp, T const& value, std::chrono::milliseconds const& timeout) override {
        internalPublish(value, timeout, sourceTimestamp);
    }

    std::shared_ptr<T> createDataEntity() override {
        this->checkState();
        return createDataEntityInternal<T, ST>(m_publisherLogger);
    }

    /// Closes every instance publisher made from this one, then this one.
    void close() override {
        if (this->m_state.load() == CLOSED) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        {
            std::lock_guard<std::mutex> listLock(m_instancePublishersMutex);
            for (auto* instance : m_instancePublishers) instance->close();
        }
        this->m_state = CLOSED;
    }

    /// One OPC UA Write of the sample to every node. A timeout other than 0
    /// waits for the reply and reports a failure by exception; 0 returns once
    /// the write is submitted and a failure is logged at ERROR when the reply
    /// comes.
    void internalPublish(T const& value, std::chrono::milliseconds const& timeout,
                         boost::optional<double> sourceTimestamp) {
        this->checkState();
        ST const& impl = obtainImpl<T, ST>(value, m_publisherLogger);
        UA_DataValue const* values = impl.getOpcUaDataValues();

        // One deadline for the transport and the wait: a timeout whose end
        // lies beyond the clock's range is no limit, a negative one is past.
        auto const nanoseconds = publish::timeoutNanoseconds(timeout);
        auto const deadline = nanoseconds ? deadlineAfter(std::chrono::nanoseconds(*nanoseconds))
                                          : std::chrono::steady_clock::time_point::max();

        UA_DateTime stamp = 0;
        UA_UInt16 picoseconds = 0;
        if (sourceTimestamp) publish::sourceTime(*sourceTimestamp, stamp, picoseconds);

        std::size_t const count = this->m_nodeIds.size();
        // Every package structure has one node: no allocation for it.
        boost::container::small_vector<UA_WriteValue, 1> writes(count);
        for (std::size_t i = 0; i < count; ++i) {
            writes[i].nodeId = *this->m_nodeIds[i];  // borrowed: the transport copies the request
            writes[i].attributeId = UA_ATTRIBUTEID_VALUE;
            writes[i].value = values[i];
            if (sourceTimestamp) {
                writes[i].value.sourceTimestamp = stamp;
                writes[i].value.hasSourceTimestamp = true;
                writes[i].value.sourcePicoseconds = picoseconds;
                writes[i].value.hasSourcePicoseconds = true;
            }
        }
        if (timeout.count() > 0) {
            // This thread waits for the reply and receives it itself.
            OpcUaClient::WriteResult response;
            try {
                response = this->m_client->writeValuesAndWait(writes.data(), count, deadline);
            } catch (orv::zeb::TimeoutException const&) {
                // No reply, or no room for the write, in time.
                throw orv::zeb::TimeoutException("timeout when publishing");
            }
            m_reply->check(*response);
            return;
        }
        if (timeout.count() == 0) {
            // Nobody waits: the reply is judged where it arrives. The check
            // holds what it needs itself, so it may outlive the publisher.
            this->m_client->writeValuesUnwaited(writes.data(), count, m_reply);
            return;
        }
        // A negative timeout ends the wait at once: only a write that has
        // already completed counts.
        WriteFuture reply = this->m_client->writeValuesAsync(writes.data(), count, deadline);
        if (awaitReply(reply, deadline) != boost::future_status::ready)
            throw orv::zeb::TimeoutException("timeout when publishing");
        try {
            checkWriteResponse(reply);
        } catch (orv::zeb::TimeoutException const&) {
            // The transport could not take the write in time (no room, or it
            // gave up before this wait began): to the caller it is the same
            // timeout.
            throw orv::zeb::TimeoutException("timeout when publishing");
        }
    }

    void checkWriteResponse(WriteFuture& reply) const { m_reply->check(reply); }
    std::string publisherId() const { return m_reply->publisherId(); }

    EntityState state() const { return this->m_state.load(); }
    /// Used by the factory once the publisher is complete.
    void setState(EntityState state) { this->m_state = state; }

private:
    friend class OpcUaInstancePublisher<T, ST>;

    log4cplus::Logger m_publisherLogger;
    std::shared_ptr<WriteReplyCheck const> m_reply;
    std::mutex m_mutex;
    std::list<OpcUaInstancePublisher<T, ST>*> m_instancePublishers;
    std::mutex m_instancePublishersMutex;
};

/// A publisher bound to one instance of the structure, made by the
/// delegator's createInstancePublisher; publishes through its parent.
template <class T, class ST>
class OpcUaInstancePublisher : public orv::zeb::ps::InstancePublisher<T> {
public:
    OpcUaInstancePublisher(std::shared_ptr<OpcUaPublisher<T, ST>> publisher, T const& instance)
        : m_instanceLogger(publisherLogger()),
          m_publisher(std::move(publisher)),
          m_closed(false),
          m_instance(obtainImpl<T, ST>(instance, m_instanceLogger)) {
        std::lock_guard<std::mutex> lock(m_publisher->m_instancePublishersMutex);
        m_publisher->m_instancePublishers.push_back(this);
    }

    ~OpcUaInstancePublisher() override {
        try {
            if (!m_closed.load()) close();
        } catch (...) {
            // Only a failing lock can get here; the entry goes all the same.
        }
        // Whatever happened above, the parent must never reach this object
        // again. Never with m_instanceMutex held: the parent's close holds the
        // list mutex while it takes each instance publisher's mutex.
        std::lock_guard<std::mutex> lock(m_publisher->m_instancePublishersMutex);
        m_publisher->m_instancePublishers.remove(this);
    }

    std::shared_ptr<T> createDataEntity() override {
        std::lock_guard<std::mutex> lock(m_instanceMutex);
        checkState();
        return std::shared_ptr<T>(m_instance.clone());
    }

    std::shared_ptr<orv::zeb::Zeb> getZeb() const override { return m_publisher->getZeb(); }

    void publish(T const& value, std::chrono::milliseconds const& timeout) override {
        std::lock_guard<std::mutex> lock(m_instanceMutex);
        checkState();
        m_publisher->internalPublish(value, timeout, boost::none);
    }

    void publish(double sourceTimestamp, T const& value, std::chrono::milliseconds const& timeout) override {
        std::lock_guard<std::mutex> lock(m_instanceMutex);
        checkState();
        m_publisher->internalPublish(value, timeout, sourceTimestamp);
    }

    void close() override {
        std::lock_guard<std::mutex> lock(m_instanceMutex);
        m_closed.exchange(true);
    }

    void checkState() {
        if (!m_closed.load()) return;
        static std::string const message = "InstanceOpcUaPublisher closed";
        if (m_instanceLogger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) LOG4CPLUS_ERROR(m_instanceLogger, message);
        throw orv::zeb::IllegalStateException(message);
    }

private:
    log4cplus::Logger m_instanceLogger;
    std::shared_ptr<OpcUaPublisher<T, ST>> m_publisher;
    std::atomic<bool> m_closed;
    std::mutex m_instanceMutex;
    ST m_instance;
};

/// What the publisher factory hands out: forwards to the publisher it shares
/// and makes instance publishers.
template <class T, class ST>
class OpcUaPublisherDelegator : public orv::zeb::ps::Publisher<T> {
public:
    explicit OpcUaPublisherDelegator(std::shared_ptr<OpcUaPublisher<T, ST>> publisher)
        : m_publisher(std::move(publisher)) {}

    std::shared_ptr<T> createDataEntity() override { return m_publisher->createDataEntity(); }
    std::shared_ptr<orv::zeb::Zeb> getZeb() const override { return m_publisher->getZeb(); }
    void publish(T const& value, std::chrono::milliseconds const& timeout) override {
        m_publisher->publish(value, timeout);
    }
    void publish(double sourceTimestamp, T const& value, std::chrono::milliseconds const& timeout) override {
        m_publisher->publish(sourceTimestamp, value, timeout);
    }
    void close() override { m_publisher->close(); }
    std::unique_ptr<orv::zeb::ps::InstancePublisher<T>> createInstancePublisher(T const& instance) override {
        return std::make_unique<OpcUaInstancePublisher<T, ST>>(m_publisher, instance);
    }

    std::shared_ptr<OpcUaPublisher<T, ST>> const& publisher() const { return m_publisher; }

private:
    std::shared_ptr<OpcUaPublisher<T, ST>> m_publisher;
};

/// The publisher factory's work: a delegator around a new publisher, which
/// is INITIALIZED once complete.
template <class T, class ST>
orv::zeb::ps::Publisher<T>* makePublisher(std::string const& uri,
                                          std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>> const& qos,
                                          orv::zeb::Zeb::Properties const& properties,
                                          std::shared_ptr<OpcUaZeb> const& zeb) {
    auto delegator =
        std::make_unique<OpcUaPublisherDelegator<T, ST>>(std::make_shared<OpcUaPublisher<T, ST>>(uri, qos, properties, zeb));
    delegator->publisher()->setState(INITIALIZED);
    return delegator.release();
}

}  // namespace orv::zeb::opcua::detail::ps
