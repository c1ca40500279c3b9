#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <zeb/export.hpp>
#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/zeb.hpp>

namespace orv::zeb::opcua::detail {

/// The OPC UA middleware instance: shares one OpcUaClient per endpoint, runs
/// an I/O context on a thread of its own for timers and posted work of its
/// entities, and creates entities through the mapping library of their
/// package (see mappingLibraryFile).
///
/// It serves the URI scheme "opc.tcp": loading this library registers it
/// with orv::zeb::WexFactory, so every factory makes one instance on first
/// use of the scheme.
class ZEB_API OpcUaZeb : public orv::zeb::Zeb, public std::enable_shared_from_this<OpcUaZeb> {
public:
    static constexpr char const* scheme = "opc.tcp";

    static std::shared_ptr<OpcUaZeb> create(Properties defaultProperties = {});
    ~OpcUaZeb() override;

    /// Property: the most requests a client keeps submitted and unanswered
    /// (OpcUaClient::Options::maxOutstanding), 1 to 999999999.
    static constexpr char const* maxOutstandingProperty = "opc.maxOutstandingRequests";
    /// Property: the most values a client keeps waiting for one slow
    /// listener (OpcUaClient::Options::maxWaitingValues), 1 to 999999999.
    static constexpr char const* maxWaitingValuesProperty = "opc.maxWaitingValues";

    /// The client of `endpoint` ("opc.tcp://host[:port][/path]"): every
    /// spelling of one endpoint (see UriHelper::normalEndpoint) shares one
    /// client while any entity holds it; the client goes, and its connection
    /// closes, with the last entity. The properties of the entity that makes
    /// the client set it up. Never empty. Throws std::invalid_argument for an
    /// endpoint that is not an opc.tcp URL or a property value out of range.
    std::shared_ptr<OpcUaClient> getClient(std::string const& endpoint, Properties const& properties);

    /// The I/O context, run on the instance's own thread for as long as the
    /// instance lives.
    boost::asio::io_context& ioContext();

    void* getPublisher(std::string libraryName, std::string typeName, std::string const& uri,
                       std::vector<std::shared_ptr<::orv::zeb::ps::qos::QoS>> const& qos, Properties properties) override;
    void* getSubscriber(std::string libraryName, std::string typeName, std::string const& uri,
                        std::vector<std::shared_ptr<::orv::zeb::ps::qos::QoS>> const& qos, Properties properties) override;
    void* getMrvSubscriber(std::string libraryName, std::string typeName, std::string const& uri,
                           std::vector<std::shared_ptr<::orv::zeb::ps::qos::QoS>> const& qos, Properties properties) override;
    void* getClient(std::string libraryName, std::string typeName, std::string uri,
                    std::vector<std::shared_ptr<::orv::zeb::rr::qos::QoS>> const& qos, Properties properties) override;
    void* createDataEntity(std::string libraryName, std::string typeName) override;

    /// File name of the mapping library of `libraryName`: "lib" + name +
    /// "-opcua.so". It is looked for in the directories of the environment
    /// variable ZEB_OPCUA_MAPPING_PATH (separated by ':'), then in the build's
    /// own mapping directory, then by the dynamic linker's usual search.
    static std::string mappingLibraryFile(std::string const& libraryName);

    /// Makes "opc.tcp" URIs served by a new OpcUaZeb in every WexFactory.
    /// Done when this library is loaded; callable again without harm.
    static void registerScheme();

private:
    explicit OpcUaZeb(Properties defaultProperties);
    void* factory(std::string const& libraryName, std::string const& kind, std::string const& typeName);

    struct Runner;
    std::shared_ptr<Runner> runner_;
    std::mutex clientsMutex_;
    std::map<std::string, std::weak_ptr<OpcUaClient>> clients_;
};

}  // namespace orv::zeb::opcua::detail

namespace orv::zeb::opcua {
using detail::OpcUaZeb;
}
