#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zeb/export.hpp>
#include <zeb/qos.hpp>

namespace orv::zeb::ps {
template <class T>
class Publisher;
template <class T>
class Subscriber;
template <class T>
class MrvSubscriber;
}  // namespace orv::zeb::ps

namespace orv::zeb {

/// One middleware instance: makes publishers, subscribers, clients and data
/// entities by library name and type name. Every creation operation returns
/// a new heap object that the caller owns, typed as the interface the caller
/// asked for (so the caller casts the pointer to that interface without
/// conversion), or null.
class ZEB_API Zeb {
public:
    using Properties = std::map<std::string, std::string>;

    virtual ~Zeb();

    /// A copy of this instance's default properties; callers lay their own
    /// properties over it.
    Properties getDefaultProperties() const { return defaultProperties_; }

    virtual void* getPublisher(std::string libraryName, std::string typeName, std::string const& uri,
                               std::vector<std::shared_ptr<ps::qos::QoS>> const& qos,
                               Properties properties) = 0;
    virtual void* getSubscriber(std::string libraryName, std::string typeName, std::string const& uri,
                                std::vector<std::shared_ptr<ps::qos::QoS>> const& qos,
                                Properties properties) = 0;
    virtual void* getMrvSubscriber(std::string libraryName, std::string typeName, std::string const& uri,
                                   std::vector<std::shared_ptr<ps::qos::QoS>> const& qos,
                                   Properties properties) = 0;
    virtual void* getClient(std::string libraryName, std::string typeName, std::string uri,
                            std::vector<std::shared_ptr<rr::qos::QoS>> const& qos, Properties properties) = 0;
    virtual void* createDataEntity(std::string libraryName, std::string typeName) = 0;

protected:
    explicit Zeb(Properties defaultProperties);

private:
    Properties const defaultProperties_;
};

namespace detail {

/// The instance's default properties with every entry of the caller's
/// assigned over them.
inline Zeb::Properties effectiveProperties(Zeb& zeb, Zeb::Properties const& properties) {
    Zeb::Properties effective = zeb.getDefaultProperties();
    for (auto const& entry : properties) effective[entry.first] = entry.second;
    return effective;
}

/// What WexFactory's typed factories share: the entity of interface E for
/// the package type of Traits, made by `make` (one of Zeb's factories) on
/// the instance of the URI's scheme with the effective properties.
template <class E, class Traits, class QoSList, class Make>
std::unique_ptr<E> makeEntity(std::shared_ptr<Zeb> const& zeb, std::string const& uri, QoSList const& qos,
                              Zeb::Properties const& properties, Make make) {
    void* made = ((*zeb).*make)(Traits::libraryName, Traits::name, uri, qos, effectiveProperties(*zeb, properties));
    return std::unique_ptr<E>(static_cast<E*>(made));
}

}  // namespace detail


/// Finds the middleware instance that serves a URI, by the URI's scheme.
///
/// Instances are registered with a factory object, or, process-wide, as a
/// maker function per scheme that a factory calls once, the first time it is
/// asked for that scheme. A transport library registers the maker of its
/// scheme as it is loaded; when a scheme has no maker yet, the factory loads
/// the scheme's transport library by name (see transportLibraryFile), so
/// that a program needs to link nothing but this core library.
class ZEB_API WexFactory {
public:
    using ZebMaker = std::function<std::shared_ptr<Zeb>()>;

    WexFactory();
    ~WexFactory();
    WexFactory(WexFactory const&) = delete;
    WexFactory& operator=(WexFactory const&) = delete;

    /// The instance for the URI's scheme; never empty. Throws
    /// std::invalid_argument for text that is not a URI and ZebException when
    /// no instance serves the scheme.
    std::shared_ptr<Zeb> getZeb(std::string const& uri);

    /// Makes `zeb` serve `scheme` (case-insensitive) for this factory.
    void registerZeb(std::string const& scheme, std::shared_ptr<Zeb> zeb);

    /// Makes `maker` the source of the instance for `scheme` in every
    /// factory that has no instance of its own for it.
    static void registerZebMaker(std::string const& scheme, ZebMaker maker);

    /// File name of the transport library of `scheme` (case-insensitive):
    /// "libzeb-opcua.so" for "opc.tcp"; empty for a scheme that no transport
    /// serves. It is looked for in the directories of the environment
    /// variable ZEB_TRANSPORT_PATH (separated by ':'), then in the build's own
    /// directory of the transports, then by the dynamic linker's usual search.
    static std::string transportLibraryFile(std::string const& scheme);

    template <class T>
    std::unique_ptr<ps::Publisher<T>> getPublisher(std::string const& uri,
                                                   std::vector<std::shared_ptr<ps::qos::QoS>> const& qos,
                                                   Zeb::Properties const& properties);
    template <class T>
    std::unique_ptr<ps::Subscriber<T>> getSubscriber(std::string const& uri,
                                                     std::vector<std::shared_ptr<ps::qos::QoS>> const& qos,
                                                     Zeb::Properties const& properties);
    template <class T>
    std::unique_ptr<ps::MrvSubscriber<T>> getMrvSubscriber(std::string const& uri,
                                                           std::vector<std::shared_ptr<ps::qos::QoS>> const& qos,
                                                           Zeb::Properties const& properties);
    template <class C>
    std::unique_ptr<C> getClient(std::string const& uri, std::vector<std::shared_ptr<rr::qos::QoS>> const& qos,
                                 Zeb::Properties const& properties);

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Zeb>> zebs_;
};

}  // namespace orv::zeb
