// The request/reply clients' test fixture: the package's OPC UA server, the
// middleware factory, and the URIs of the package's methods on that server.
#pragma once

#include <generated/M2OpcUaClients.hpp>
#include <generated/M2OpcUaImpl.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <expect.hpp>
#include <m2server/PackageServer.hpp>
#include <m2server/PackageTable.hpp>
#include <watchdog.hpp>
#include <zeb/exceptions.hpp>
#include <zeb/qos.hpp>
#include <zeb/zeb.hpp>

namespace m2test::clients {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orv::zeb::IllegalStateException;
using orv::zeb::TimeoutException;
using orv::zeb::opcua::detail::OpcUaZeb;
using QoSList = std::vector<std::shared_ptr<orv::zeb::rr::qos::QoS>>;
using orv::zeb::opcua::detail::rr::CallFuture;
using orv::zeb::opcua::detail::rr::CallReply;

using m2test::messageOf;

// Expected text of the error raised when a request/reply client is used after it has been closed.
inline constexpr char const* closedMessage = "request/reply client closed";
// Expected text of the error raised when a reply does not arrive within the reply time.
inline constexpr char const* timeoutMessage = "timeout when waiting for data";

// Builds the one-element QoS list that getClient takes, holding a single ReplyTime of the given
// duration.
inline QoSList replyTime(std::chrono::milliseconds duration) {
    return {std::make_shared<orv::zeb::rr::qos::ReplyTime>(duration)};
}

// Searches the package table linearly by interface name. A name that no method has throws
// std::out_of_range carrying that name, so a misspelt interface fails the test instead of
// producing a URI.
inline m2server::MethodSpec const& methodOf(std::string const& iface) {
    for (auto const& m : m2server::packageTable().methods)
        if (iface == m.interfaceName) return m;
    throw std::out_of_range(iface);
}

inline std::string fragmentOf(std::string const& iface) {
    auto const& m = methodOf(iface);
    // Object node first, then the method node named interface-dot-method: for interface "A" with
    // method "m" this gives "#ns=1;s=A,ns=1;s=A.m".
    return std::string("#ns=1;s=") + m.interfaceName + ",ns=1;s=" + m.interfaceName + "." + m.methodName;
}

class Clients : public ::testing::Test {
protected:
    // Joins the fixture server's endpoint with the fragment, so the URI is only meaningful while
    // this fixture's server runs.
    std::string uriOf(std::string const& iface) const { return server.endpoint() + fragmentOf(iface); }

    template <class C>
    std::unique_ptr<C> client(std::string const& iface, QoSList const& qos = {},
                              orv::zeb::Zeb::Properties const& properties = {}) {
        return factory.getClient<C>(uriOf(iface), qos, properties);
    }

    // Withheld replies hold back a connection too: connect first.
    template <class C>
    static void connect(C& client) {
        // Waits at most ten seconds. An ASSERT in a void helper returns only from the helper, so
        // the calling test goes on unless it checks for a fatal failure.
        ASSERT_EQ(client.asyncConnect().wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    }

    std::shared_ptr<OpcUaZeb> opcUaZeb() {
        // The fragment only makes the URI well formed. The cast yields null if the factory's
        // instance for that endpoint is not an OpcUaZeb.
        return std::dynamic_pointer_cast<OpcUaZeb>(factory.getZeb(server.endpoint() + "#ns=1;s=x"));
    }

    // Declared before factory, so members are destroyed in reverse order and the server outlives
    // every client the factory made.
    m2server::PackageServer server;
    orv::zeb::WexFactory factory;
};

}  // namespace m2test::clients
