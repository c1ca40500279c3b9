#pragma once

// The publish/subscribe interfaces of the middleware. Implementations live in
// other libraries (the OPC UA mapping, the Python module) and are called
// through these declarations, so the bases and the order of the virtual
// operations are part of the contract between them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <zeb/export.hpp>
#include <zeb/qos.hpp>
#include <zeb/typeTraits.hpp>
#include <zeb/zeb.hpp>

namespace orv::zeb {
class Zeb;
}

namespace orv::zeb::ps {

enum class InstanceState : std::int32_t {
    Alive = 0,
    NotAlive = 1,
    Any = 2,  ///< filters only: matches every state
};

enum class InstanceEvent : std::int32_t {
    Created = 0,
    Updated = 1,
    Removed = 2,
};

/// Root of every data entity.
class ZEB_API DataEntityBase {
public:
    virtual ~DataEntityBase() = default;
};

/// A data entity of type T (the package class of one structure).
template <class T>
class ZEB_API DataEntity : public virtual DataEntityBase {
public:
    ~DataEntity() override = default;
    virtual std::unique_ptr<T> clone() const = 0;
    virtual bool keyEquals(T const& other) const = 0;
    virtual std::unique_ptr<T> cloneKey() const = 0;
    virtual bool hasKey() const = 0;
};

template <class T>
class ZEB_API DataEntityFactory {
public:
    virtual std::shared_ptr<T> createDataEntity() = 0;
    virtual ~DataEntityFactory() = default;
};

template <class T>
class ZEB_API InstancePublisher : public virtual DataEntityFactory<T> {
public:
    virtual std::shared_ptr<Zeb> getZeb() const = 0;
    virtual void publish(T const& value, std::chrono::milliseconds const& timeout) = 0;
    virtual void publish(double sourceTimestamp, T const& value, std::chrono::milliseconds const& timeout) = 0;
    virtual void close() = 0;
};

template <class T>
class ZEB_API Publisher : public virtual InstancePublisher<T> {
public:
    virtual std::unique_ptr<InstancePublisher<T>> createInstancePublisher(T const& instance) = 0;
};

/// One received sample with its instance state, event and source time.
template <class T>
class ZEB_API DataEvent {
public:
    virtual bool hasValidData() const = 0;
    virtual std::shared_ptr<T> const& getData() const = 0;
    virtual InstanceState getInstanceState() const = 0;
    virtual InstanceEvent getInstanceEvent() const = 0;
    /// Seconds since the Unix epoch.
    virtual double getSourceTimestamp() const = 0;
    virtual ~DataEvent() = default;
};

/// Selects data events: an empty instance, state Any and an empty event set
/// select every event.
template <class T>
class ZEB_API DataEventFilter {
public:
    DataEventFilter() = default;
    DataEventFilter(DataEventFilter const&) = default;
    DataEventFilter(DataEventFilter&&) = default;
    DataEventFilter& operator=(DataEventFilter const&) = default;
    DataEventFilter& operator=(DataEventFilter&&) = default;
    virtual ~DataEventFilter() = default;

    std::shared_ptr<T> instance;
    InstanceState instanceState = InstanceState::Any;
    std::set<InstanceEvent> instanceEvents;
};

/// A sample lent to a reader without a copy.
template <class T>
class ZEB_API LoanedDataEntity {
public:
    virtual T& getData() = 0;
    virtual void close() = 0;
    virtual ~LoanedDataEntity() = default;
};

/// A subscription; destroying the handle ends the subscription.
class ZEB_API Subscription {
public:
    virtual void close() = 0;
    virtual ~Subscription() = default;
};

template <class T>
class ZEB_API Subscriber : public virtual DataEntityFactory<T> {
public:
    using EventCallback = std::function<void(Subscriber<T>&, DataEvent<T> const&)>;
    using NotifierCallback = std::function<void(Subscriber<T>&)>;

    ~Subscriber() override = default;
    virtual void close() = 0;
    virtual std::vector<std::shared_ptr<T>> read(std::size_t maxSamples) = 0;
    virtual std::shared_ptr<T> readInstance(T const& key) = 0;
    virtual bool readInstance(T const& key, T& value) = 0;
    virtual std::shared_ptr<LoanedDataEntity<T>> loanedRead() = 0;
    virtual std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(T const& key) = 0;
    virtual std::size_t readDataEvents(DataEventFilter<T> const& filter,
                                       std::vector<std::shared_ptr<DataEvent<T>>>& events,
                                       std::size_t maxEvents, std::chrono::milliseconds const& timeout) = 0;
    virtual std::unique_ptr<Subscription> subscribe(DataEventFilter<T> const& filter, EventCallback callback) = 0;
    virtual std::size_t poll(std::size_t maxEvents, std::chrono::milliseconds const& timeout) = 0;
    virtual std::unique_ptr<Subscription> subscribeAsync(DataEventFilter<T> const& filter, EventCallback callback) = 0;
    virtual std::unique_ptr<Subscription> subscribeAsync(DataEventFilter<T> const& filter,
                                                         NotifierCallback callback) = 0;
};

/// Keeps the most recent sample of each instance.
template <class T>
class ZEB_API MrvSubscriber {
public:
    virtual void close() = 0;
    virtual std::vector<std::shared_ptr<T>> readMostRecent(std::chrono::milliseconds const& timeout) = 0;
    virtual ~MrvSubscriber() = default;
};

}  // namespace orv::zeb::ps

namespace orv::zeb {


template <class T>
std::unique_ptr<ps::Publisher<T>> WexFactory::getPublisher(std::string const& uri,
                                                           std::vector<std::shared_ptr<ps::qos::QoS>> const& qos,
                                                           Zeb::Properties const& properties) {
    return detail::makeEntity<ps::Publisher<T>, ZebTypeTraits<T, true>>(getZeb(uri), uri, qos, properties,
                                                                        &Zeb::getPublisher);
}

template <class T>
std::unique_ptr<ps::Subscriber<T>> WexFactory::getSubscriber(std::string const& uri,
                                                             std::vector<std::shared_ptr<ps::qos::QoS>> const& qos,
                                                             Zeb::Properties const& properties) {
    return detail::makeEntity<ps::Subscriber<T>, ZebTypeTraits<T, true>>(getZeb(uri), uri, qos, properties,
                                                                         &Zeb::getSubscriber);
}

template <class T>
std::unique_ptr<ps::MrvSubscriber<T>> WexFactory::getMrvSubscriber(
    std::string const& uri, std::vector<std::shared_ptr<ps::qos::QoS>> const& qos, Zeb::Properties const& properties) {
    return detail::makeEntity<ps::MrvSubscriber<T>, ZebTypeTraits<T, true>>(getZeb(uri), uri, qos, properties,
                                                                            &Zeb::getMrvSubscriber);
}

}  // namespace orv::zeb
