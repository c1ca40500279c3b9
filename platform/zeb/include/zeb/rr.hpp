#pragma once

// The request/reply interfaces of the middleware.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/thread/future.hpp>

#include <zeb/export.hpp>

namespace orv::zeb {
class Zeb;
}
namespace orv::zeb::ps {
class DataEntityBase;
}

namespace orv::zeb::rr {

/// Root of every request/reply entity: services and clients.
class ZEB_API RrEntity {
public:
    virtual ~RrEntity() = default;
};

/// Owns the registration of a listener: its destructor runs the unregister
/// action once. Move-only.
class ListenerRegistration {
public:
    ListenerRegistration() noexcept = default;
    explicit ListenerRegistration(std::function<void()> unregister) noexcept
        : unregister_(std::move(unregister)) {}
    ListenerRegistration(ListenerRegistration const&) = delete;
    ListenerRegistration& operator=(ListenerRegistration const&) = delete;
    ListenerRegistration(ListenerRegistration&& other) noexcept
        : unregister_(std::exchange(other.unregister_, nullptr)) {}
    ListenerRegistration& operator=(ListenerRegistration&& other) noexcept {
        if (this != &other) {
            release();
            unregister_ = std::exchange(other.unregister_, nullptr);
        }
        return *this;
    }
    ~ListenerRegistration() { release(); }

private:
    void release() noexcept {
        auto unregister = std::exchange(unregister_, nullptr);
        if (!unregister) return;
        try {
            unregister();
        } catch (...) {
            // Unregistering runs in destructors; there is nobody to tell.
        }
    }

    std::function<void()> unregister_;
};

/// A request/reply client entity: connection handling shared by every
/// client interface.
class ZEB_API ClientRrEntity : public virtual RrEntity {
public:
    ~ClientRrEntity() override = default;
    virtual std::shared_ptr<Zeb> getZeb() const = 0;
    virtual void close() {}
    virtual boost::future<void> asyncConnect() = 0;
    virtual ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) = 0;
};

/// Registers services under a name.
class ZEB_API Server {
public:
    virtual ~Server() = default;
    virtual void registerService(std::string const& name, std::shared_ptr<RrEntity> service,
                                 std::string libraryName, std::string typeName) = 0;
};

}  // namespace orv::zeb::rr

namespace orv::zeb::rr::da {

/// What a data-access read tells about the sample it filled in.
struct ZEB_API SampleInfo {
    double sourceTimestamp = 0.0;  ///< seconds since the Unix epoch
    bool valid = false;
};

/// Reads and writes data entities through a request/reply connection.
class ZEB_API DataAccess : public virtual RrEntity {
public:
    ~DataAccess() override = default;
    /// A new entity of the named type, owned by the caller, or null.
    virtual void* createDataEntity(std::string libraryName, std::string typeName) = 0;
    virtual void read(ps::DataEntityBase& entity, SampleInfo& info) = 0;
    virtual void write(ps::DataEntityBase& entity) = 0;
};

class ZEB_API DataAccessSync : public virtual ClientRrEntity, public virtual DataAccess {
public:
    ~DataAccessSync() override = default;
};

}  // namespace orv::zeb::rr::da

// Clients by interface class, through the middleware instance of the URI.

#include <zeb/typeTraits.hpp>
#include <zeb/zeb.hpp>

namespace orv::zeb {

/// A new client of interface C for `uri`, made by the instance that serves
/// the URI's scheme with the caller's properties laid over the instance's
/// defaults; empty when the instance makes none.
template <class C>
std::unique_ptr<C> WexFactory::getClient(std::string const& uri, std::vector<std::shared_ptr<rr::qos::QoS>> const& qos,
                                         Zeb::Properties const& properties) {
    return detail::makeEntity<C, ZebTypeTraits<C, true>>(getZeb(uri), uri, qos, properties, &Zeb::getClient);
}

}  // namespace orv::zeb
