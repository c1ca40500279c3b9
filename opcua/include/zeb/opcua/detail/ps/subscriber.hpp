#pragma once

// The queued OPC UA subscriber: a queue (zeb/ps/queue) fed by monitored
// items or by polling, with the delegator its factory hands out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <zeb/opcua/detail/properties.hpp>
#include <zeb/opcua/detail/ps/acquisition.hpp>
#include <zeb/opcua/detail/ps/basePubSub.hpp>
#include <zeb/ps.hpp>
#include <zeb/ps/queue/QueuedSubscriber.hpp>
#include <zeb/util.hpp>

namespace orv::zeb::opcua::detail::ps {

/// Where the queued subscriber's acquisition puts its samples: the queue,
/// held here so that a delivery keeps it alive even when the subscriber is
/// closed or deleted from one of the queue's own callbacks.
template <class T, class ST>
struct QueueSink {
    static constexpr char const* idPrefix = "OpcUaSubscriber for nodes";
    using Queue = orv::zeb::ps::queue::detail::QueuedSubscriberImpl<T, ST>;
    /// Every value is a sample of the queue: one the transport cannot keep
    /// is a loss (see lost).
    static constexpr bool newestOnly = false;

    std::shared_ptr<Queue> queue;

    /// A closed queue offers nothing to its callbacks: reading or
    /// monitoring on for it would only fill memory nobody can read.
    bool accepting() const { return queue->isDelivering(); }

    /// A monitored value: a sample with its time stamp, or, when it does not
    /// convert, an event without data.
    template <class Link>
    void value(Link& link, UA_DataValue const& value) {
        double const ts = valueTimestamp(value);
        std::unique_ptr<ST> sample(new ST());
        try {
            sample->setOpcUaDataValues(&value);
            long const now = orv::zeb::util::currentTimeMillis();
            queue->newData(std::unique_ptr<T>(sample.release()), ts, 1, now);
        } catch (std::exception const& e) {
            if (link.logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL))
                LOG4CPLUS_ERROR(link.logger, "Can't set sample value from OpcUa value: " << e.what());
            queue->newData(nullptr, ts, 1, orv::zeb::util::currentTimeMillis());
        }
    }

    /// The connection is gone, or values were dropped while the subscriber's
    /// listener fell behind: the instance is no longer alive.
    template <class Link>
    void lost(Link&) {
        invalid();
    }

    template <class Link>
    void timedOut(Link& link, bool first) {
        if (first && link.logger.isEnabledFor(log4cplus::WARN_LOG_LEVEL))
            LOG4CPLUS_WARN(link.logger, "Msg:" << link.id() << ": read timed out");
        invalid();
    }

    /// The read that timed out has come back after `more` further polls
    /// timed out waiting for it.
    template <class Link>
    void timedOutAgain(Link& link, std::uint64_t more) {
        if (link.logger.isEnabledFor(log4cplus::WARN_LOG_LEVEL))
            LOG4CPLUS_WARN(link.logger, "Msg:" << link.id() << ": read timed out " << more
                                                 << " more time(s) before its reply came");
    }

    /// A read's reply: a new sample when it is newer than the last one
    /// taken, nothing when it is not, an invalid sample when it failed.
    template <class Link, class Reply>
    void replied(Link& link, Reply& reply, double& last) {
        try {
            auto const response = reply.get();
            double ts = 0.0;
            std::unique_ptr<ST> sample;
            auto const outcome = acceptReply<ST>(link, *response, last, ts, sample, [&link](auto&& rest) {
                if (!link.logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) return;
                std::ostringstream text;
                text << "Msg:" << link.id();
                rest(text);
                LOG4CPLUS_ERROR(link.logger, text.str());
            });
            if (outcome == ReplyOutcome::Failed) return invalid();
            if (outcome == ReplyOutcome::Accepted)
                queue->newData(std::unique_ptr<T>(sample.release()), ts, 1, orv::zeb::util::currentTimeMillis());
        } catch (...) {
            invalid();
        }
    }

    void invalid() { queue->newData(nullptr, 0.0, 0, orv::zeb::util::currentTimeMillis()); }
};

/// The queued subscriber of one structure on one node.
template <class T, class ST>
class OpcUaSubscriber : public orv::zeb::ps::queue::QueuedSubscriber<T, ST>,
                        public std::enable_shared_from_this<OpcUaSubscriber<T, ST>>,
                        protected OpcUaBasePubSub<T, ST> {
public:
    using Facade = orv::zeb::ps::queue::QueuedSubscriber<T, ST>;
    using Sink = QueueSink<T, ST>;
    using Link = Acquisition<Sink>;

    /// Reads "opc.ps.usePollSubscriber" then "opc.ps.pollingPeriodMs" and
    /// starts polling (the first read at once, none with a period of 0 or
    /// less) or monitored items sampled at the period.
    OpcUaSubscriber(std::string const& uri, std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>> const& qos,
                    orv::zeb::Zeb::Properties const& properties, std::shared_ptr<OpcUaZeb> const& zeb)
        : Facade(qos), OpcUaBasePubSub<T, ST>(uri, qos, properties, zeb), logger(subscriberLogger()) {
        bool const usePoll = getZebProperty<bool>(properties, "opc.ps.usePollSubscriber", false);
        std::int64_t const period = getZebProperty<int>(properties, "opc.ps.pollingPeriodMs", 1000);
        link = std::make_shared<Link>(this->m_zeb, this->m_client, this->m_nodeIds, Sink{this->impl});
        try {
            if (usePoll) {
                poller = std::make_shared<Poller<Sink>>(link, period);
                poller->start();
            } else {
                if (this->m_nodeIds.size() > 1) poller = std::make_shared<Poller<Sink>>(link, 0);
                monitor.emplace(link, period, true);
            }
            if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL))
                LOG4CPLUS_TRACE(logger, "Subscriber for " << uri << " created");
        } catch (...) {
            stopAcquisition();
            throw;
        }
    }

    /// Stops the acquisition and closes the queue; a second close (or two at
    /// once) is refused with "Entity closed. Uri:<uri>".
    void close() override {
        EntityState expected = INITIALIZED;
        if (!this->m_state.compare_exchange_strong(expected, CLOSED)) this->checkState();
        stopAcquisition();
        Facade::close();
    }

    /// Closes the subscriber unless it is closed already; throws nothing.
    ~OpcUaSubscriber() override {
        try {
            if (this->m_state.exchange(CLOSED) != CLOSED) {
                stopAcquisition();
                Facade::close();
            }
        } catch (...) {
        }
    }

    /// Used by the factory once the subscriber is complete.
    void setState(EntityState state) { this->m_state = state; }
    EntityState state() const { return this->m_state.load(); }

private:
    /// No read starts and no sample arrives once this returns, except that a
    /// thread inside one of the queue's callbacks does not wait for a
    /// delivery under way (which needs the lock that thread holds), and the
    /// monitored items are then cancelled from the I/O thread.
    void stopAcquisition() noexcept {
        if (!link) return;
        bool const insideQueue = this->impl->dataHeldByThisThread();
        link->stop(!insideQueue);
        if (monitor) {
            if (insideQueue) {
                try {
                    // The I/O thread alone may let go of it: this thread
                    // keeps no reference that it could be the last to drop.
                    auto moved = std::make_shared<Monitor<Sink>>(std::move(*monitor));
                    monitor.reset();
                    boost::asio::post(link->zeb->ioContext(),
                                      [moved = std::move(moved)]() mutable { moved.reset(); });
                } catch (...) {
                }
            }
            monitor.reset();
        }
        try {
            Poller<Sink>::retire(std::move(poller));
        } catch (...) {
        }
        poller.reset();
    }

    log4cplus::Logger logger;
    std::shared_ptr<Link> link;
    std::optional<Monitor<Sink>> monitor;
    std::shared_ptr<Poller<Sink>> poller;
};

/// What the factory hands out: forwards every operation to the subscriber,
/// its only owner.
template <class T, class ST>
class OpcUaSubscriberDelegator : public orv::zeb::ps::Subscriber<T> {
public:
    using EventCallback = typename orv::zeb::ps::Subscriber<T>::EventCallback;
    using NotifierCallback = typename orv::zeb::ps::Subscriber<T>::NotifierCallback;

    explicit OpcUaSubscriberDelegator(std::shared_ptr<OpcUaSubscriber<T, ST>> entity) : entity(std::move(entity)) {}

    std::shared_ptr<T> createDataEntity() override { return entity->createDataEntity(); }
    void close() override { entity->close(); }
    std::vector<std::shared_ptr<T>> read(std::size_t n) override { return entity->read(n); }
    std::shared_ptr<T> readInstance(T const& key) override { return entity->readInstance(key); }
    bool readInstance(T const& key, T& value) override { return entity->readInstance(key, value); }
    std::shared_ptr<orv::zeb::ps::LoanedDataEntity<T>> loanedRead() override { return entity->loanedRead(); }
    std::shared_ptr<orv::zeb::ps::LoanedDataEntity<T>> loanedReadInstance(T const& key) override {
        return entity->loanedReadInstance(key);
    }
    std::size_t readDataEvents(orv::zeb::ps::DataEventFilter<T> const& filter,
                               std::vector<std::shared_ptr<orv::zeb::ps::DataEvent<T>>>& events, std::size_t n,
                               std::chrono::milliseconds const& timeout) override {
        return entity->readDataEvents(filter, events, n, timeout);
    }
    std::unique_ptr<orv::zeb::ps::Subscription> subscribe(orv::zeb::ps::DataEventFilter<T> const& filter,
                                                          EventCallback callback) override {
        return entity->subscribe(filter, callback);
    }
    std::size_t poll(std::size_t n, std::chrono::milliseconds const& timeout) override {
        return entity->poll(n, timeout);
    }
    std::unique_ptr<orv::zeb::ps::Subscription> subscribeAsync(orv::zeb::ps::DataEventFilter<T> const& filter,
                                                               EventCallback callback) override {
        return entity->subscribeAsync(filter, callback);
    }
    std::unique_ptr<orv::zeb::ps::Subscription> subscribeAsync(orv::zeb::ps::DataEventFilter<T> const& filter,
                                                               NotifierCallback callback) override {
        return entity->subscribeAsync(filter, callback);
    }

    std::shared_ptr<OpcUaSubscriber<T, ST>> const entity;
};

/// The subscriber factory's work: a delegator around a new subscriber,
/// which is INITIALIZED once complete.
template <class T, class ST>
orv::zeb::ps::Subscriber<T>* makeSubscriber(std::string const& uri,
                                            std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>> const& qos,
                                            orv::zeb::Zeb::Properties const& properties,
                                            std::shared_ptr<OpcUaZeb> const& zeb) {
    auto delegator = std::make_unique<OpcUaSubscriberDelegator<T, ST>>(
        std::make_shared<OpcUaSubscriber<T, ST>>(uri, qos, properties, zeb));
    delegator->entity->setState(INITIALIZED);
    return delegator.release();
}

}  // namespace orv::zeb::opcua::detail::ps
