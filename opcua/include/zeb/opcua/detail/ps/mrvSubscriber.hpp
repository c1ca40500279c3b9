#pragma once

// The most-recent-value OPC UA subscriber: a store of the newest sample
// (zeb/ps/queue) fed by monitored items or by polling, with the delegator
// its factory hands out.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <zeb/opcua/detail/properties.hpp>
#include <zeb/opcua/detail/ps/acquisition.hpp>
#include <zeb/opcua/detail/ps/basePubSub.hpp>
#include <zeb/ps.hpp>
#include <zeb/ps/queue/MapMrvSubscriber.hpp>

namespace orv::zeb::opcua::detail::ps {

/// Where the most-recent-value subscriber's acquisition puts its samples:
/// the subscriber's own store. Failures are only logged; a lost connection
/// or a read that timed out changes nothing.
template <class T, class ST>
struct StoreSink {
    static constexpr char const* idPrefix = "OpcUaMrvDataPoller for nodes";
    using Store = orv::zeb::ps::queue::MapMrvSubscriber<T, ST>;
    /// Only the newest value counts: values a slow store falls behind on
    /// are coalesced by the transport, which is no loss.
    static constexpr bool newestOnly = true;

    /// The subscriber; valid while deliveries are let through (the
    /// subscriber stops them, and waits for them, before it goes).
    Store* store;

    /// The store is closed only with its subscriber, which stops the
    /// acquisition itself.
    bool accepting() const { return true; }

    template <class Link>
    void value(Link&, UA_DataValue const& value) {
        std::unique_ptr<ST> sample(new ST());
        sample->setOpcUaDataValues(&value);
        store->newData(std::move(sample));
    }

    template <class Link>
    void lost(Link&) {}

    template <class Link>
    void timedOut(Link&, bool) {}

    template <class Link>
    void timedOutAgain(Link&, std::uint64_t) {}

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
            if (outcome == ReplyOutcome::Accepted) store->newData(std::move(sample));
        } catch (...) {
        }
    }
};

/// The most-recent-value subscriber of one structure on one node.
template <class T, class ST>
class OpcUaMrvSubscriber : public orv::zeb::ps::queue::MapMrvSubscriber<T, ST>,
                           public std::enable_shared_from_this<OpcUaMrvSubscriber<T, ST>>,
                           protected OpcUaBasePubSub<T, ST> {
public:
    using Store = orv::zeb::ps::queue::MapMrvSubscriber<T, ST>;
    using Sink = StoreSink<T, ST>;
    using Link = Acquisition<Sink>;

    /// Reads "opc.ps.pollingPeriodMs" then "opc.ps.usePollSubscriber" and
    /// starts polling or monitored items sampled at the period. QoS has no
    /// effect: the store keeps samples of any age.
    OpcUaMrvSubscriber(std::string const& uri, std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>> const& qos,
                       orv::zeb::Zeb::Properties const& properties, std::shared_ptr<OpcUaZeb> const& zeb)
        : OpcUaBasePubSub<T, ST>(uri, qos, properties, zeb),
          logger(subscriberLogger()),
          pollingPeriod(getZebProperty<int>(properties, "opc.ps.pollingPeriodMs", 1000)) {
        bool const usePoll = getZebProperty<bool>(properties, "opc.ps.usePollSubscriber", false);
        link = std::make_shared<Link>(this->m_zeb, this->m_client, this->m_nodeIds, Sink{this});
        try {
            if (usePoll) {
                poller = std::make_shared<Poller<Sink>>(link, pollingPeriod);
                poller->start();
            } else {
                if (this->m_nodeIds.size() > 1) poller = std::make_shared<Poller<Sink>>(link, 0);
                monitor.emplace(link, pollingPeriod, false);
            }
            this->m_state = NOT_INITIALIZED;
            if (logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL))
                LOG4CPLUS_TRACE(logger, "MrvSubscriber for " << uri << " created");
        } catch (...) {
            stopAcquisition();
            throw;
        }
    }

    /// Stops the acquisition and closes the store; a second close (or two at
    /// once) is refused with "Entity closed. Uri:<uri>".
    void close() override {
        EntityState expected = INITIALIZED;
        if (!this->m_state.compare_exchange_strong(expected, CLOSED)) this->checkState();
        stopAcquisition();
        Store::close();
    }

    /// Stops the acquisition; the state is left as it is. Throws nothing.
    ~OpcUaMrvSubscriber() override { stopAcquisition(); }

    void setState(EntityState state) { this->m_state = state; }
    EntityState state() const { return this->m_state.load(); }

private:
    /// Once this returns no read starts and nothing reaches the store.
    void stopAcquisition() noexcept {
        if (!link) return;
        link->stop(true);
        monitor.reset();
        try {
            Poller<Sink>::retire(std::move(poller));
        } catch (...) {
        }
        poller.reset();
    }

    log4cplus::Logger logger;
    std::int64_t const pollingPeriod;
    std::shared_ptr<Link> link;
    std::optional<Monitor<Sink>> monitor;
    std::shared_ptr<Poller<Sink>> poller;
};

/// What the factory hands out: forwards to the subscriber, its only owner.
template <class T, class ST>
class OpcUaMrvSubscriberDelegator : public orv::zeb::ps::MrvSubscriber<T> {
public:
    explicit OpcUaMrvSubscriberDelegator(std::shared_ptr<OpcUaMrvSubscriber<T, ST>> entity)
        : entity(std::move(entity)) {}

    void close() override { entity->close(); }
    std::vector<std::shared_ptr<T>> readMostRecent(std::chrono::milliseconds const& timeout) override {
        return entity->readMostRecent(timeout);
    }

    std::shared_ptr<OpcUaMrvSubscriber<T, ST>> const entity;
};

/// The most-recent-value factory's work: a delegator around a new
/// subscriber, which is INITIALIZED once complete.
template <class T, class ST>
orv::zeb::ps::MrvSubscriber<T>* makeMrvSubscriber(std::string const& uri,
                                                  std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>> const& qos,
                                                  orv::zeb::Zeb::Properties const& properties,
                                                  std::shared_ptr<OpcUaZeb> const& zeb) {
    auto delegator = std::make_unique<OpcUaMrvSubscriberDelegator<T, ST>>(
        std::make_shared<OpcUaMrvSubscriber<T, ST>>(uri, qos, properties, zeb));
    delegator->entity->setState(INITIALIZED);
    return delegator.release();
}

}  // namespace orv::zeb::opcua::detail::ps
