#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <zeb/ps.hpp>
#include <zeb/ps/queue/QueuedSubscriberImpl.hpp>
#include <zeb/qos.hpp>
#include <zeb/util.hpp>

namespace orv::zeb::ps::queue {

/// The queued subscriber as the middleware sees it: every operation goes to
/// the queue behind it, which subscription handles and waiting calls share
/// and which may therefore outlive the facade.
template <class T, class ST>
class QueuedSubscriber : public Subscriber<T> {
public:
    using Impl = detail::QueuedSubscriberImpl<T, ST>;
    using EventCallback = typename Subscriber<T>::EventCallback;
    using NotifierCallback = typename Subscriber<T>::NotifierCallback;

    explicit QueuedSubscriber(std::vector<std::shared_ptr<qos::QoS>> const& qos) : impl(std::make_shared<Impl>(qos)) {}
    ~QueuedSubscriber() override = default;
    QueuedSubscriber(QueuedSubscriber const&) = delete;
    QueuedSubscriber& operator=(QueuedSubscriber const&) = delete;

    /// One sample, received now; see Impl::newData.
    void newData(std::unique_ptr<T> data, double sourceTimestamp, long valid) {
        impl->newData(std::move(data), sourceTimestamp, valid, util::currentTimeMillis());
    }

    std::shared_ptr<T> createDataEntity() override { return impl->createDataEntity(); }
    void close() override { impl->close(); }
    std::vector<std::shared_ptr<T>> read(std::size_t n) override { return impl->read(n); }
    std::shared_ptr<T> readInstance(T const& key) override { return impl->readInstance(key); }
    bool readInstance(T const& key, T& value) override { return impl->readInstance(key, value); }
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override { return impl->loanedRead(); }
    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(T const& key) override {
        return impl->loanedReadInstance(key);
    }
    std::size_t readDataEvents(DataEventFilter<T> const& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t n, std::chrono::milliseconds const& timeout) override {
        return impl->readDataEvents(filter, events, n, timeout);
    }
    std::unique_ptr<Subscription> subscribe(DataEventFilter<T> const& filter, EventCallback callback) override {
        return impl->subscribe(filter, callback);
    }
    std::size_t poll(std::size_t n, std::chrono::milliseconds const& timeout) override {
        return impl->poll(n, timeout);
    }
    std::unique_ptr<Subscription> subscribeAsync(DataEventFilter<T> const& filter, EventCallback callback) override {
        return impl->subscribeAsync(filter, callback);
    }
    std::unique_ptr<Subscription> subscribeAsync(DataEventFilter<T> const& filter,
                                                 NotifierCallback callback) override {
        return impl->subscribeAsync(filter, callback);
    }

    /// The queue; the subscriber built on the facade and its data receivers
    /// use it directly. Never empty.
    std::shared_ptr<Impl> const impl;
};

}  // namespace orv::zeb::ps::queue
