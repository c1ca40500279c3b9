#pragma once

// The middleware's request/reply server for the package: services registered
// here answer OPC UA method calls of the package's interfaces, served by an
// in-process package server on 127.0.0.1.

#include <zeb/rr.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace m2server {

class PackageServer;

class ServiceHost : public orv::zeb::rr::Server {
public:
    /// Starts serving at once on 127.0.0.1 and `port` (0 picks a free port),
    /// with `workers` threads (at least 2) that run the services. A call not
    /// answered within `callTimeout` gets BadTimeout.
    explicit ServiceHost(std::uint16_t port = 0, std::size_t workers = 2,
                         std::chrono::milliseconds callTimeout = std::chrono::seconds(10));
    /// Closes the host.
    ~ServiceHost() override;

    ServiceHost(ServiceHost const&) = delete;
    ServiceHost& operator=(ServiceHost const&) = delete;

    /// Serves `service`, an m2Types::<Iface> (type name "m2Types_<Iface>") or
    /// an m2Types::Async<Iface> ("m2Types_Async<Iface>") of library "m2", at
    /// the object ns=1;s=<name> with the method ns=1;s=<name>.<Method>; an
    /// empty name or the interface's own name takes the package's nodes of
    /// the interface. Throws orv::zeb::ZebException for another library, an
    /// unknown type name, a service of another class, a name in use (or
    /// naming another node of the package), and IllegalStateException once
    /// closed. The host keeps the service until it is closed.
    void registerService(std::string const& name, std::shared_ptr<orv::zeb::rr::RrEntity> service,
                         std::string libraryName, std::string typeName) override;

    /// "opc.tcp://127.0.0.1:<port>", also after close().
    std::string endpoint() const;
    std::uint16_t port() const;

    /// Stops the server (calls in flight are no longer answered), waits for
    /// the calls that run on the workers, joins the workers, then drops the
    /// services. A second call does nothing. Must not be called from a
    /// service.
    void close();
    bool closed() const;
    /// Waits until close() has ended or `until` has come; true when closed.
    bool waitClosed(std::chrono::steady_clock::time_point until) const;

    /// The package server, e.g. to see the built-in rule's call records.
    /// Throws orv::zeb::IllegalStateException once closed.
    PackageServer& server();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace m2server
