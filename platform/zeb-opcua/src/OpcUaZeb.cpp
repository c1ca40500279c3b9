#include <zeb/opcua/OpcUaZeb.hpp>

#include <dlfcn.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <network/uri.hpp>

#include <zeb/exceptions.hpp>
#include <zeb/opcua/UriHelper.hpp>
#include <zeb/util.hpp>

namespace orv::zeb::opcua::detail {

// The I/O context and its thread. Shared with the thread, so that the
// context outlives a run() that is still on the stack when the instance is
// destroyed from one of its own handlers.
struct OpcUaZeb::Runner {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;

    void stop() {
        work.reset();
        context.stop();
        if (!thread.joinable()) return;
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
};

namespace {

using PubSubFactory = void* (*)(std::string const&, std::vector<std::shared_ptr<::orv::zeb::ps::qos::QoS>> const&,
                                Zeb::Properties const&, std::shared_ptr<OpcUaZeb> const&);
using ClientFactory = void* (*)(std::string const&, std::vector<std::shared_ptr<::orv::zeb::rr::qos::QoS>> const&,
                                Zeb::Properties const&, std::shared_ptr<OpcUaZeb> const&);
using DataEntityFactory = void* (*)();

// Mapping libraries stay loaded for the life of the process: the objects
// they make carry their code and virtual tables.
std::mutex librariesMutex;
std::map<std::string, void*> libraries;

void* openMappingLibrary(std::string const& libraryName) {
    std::lock_guard<std::mutex> lock(librariesMutex);
    if (auto found = libraries.find(libraryName); found != libraries.end()) return found->second;

    std::string const file = OpcUaZeb::mappingLibraryFile(libraryName);
#ifdef ZEB_OPCUA_DEFAULT_MAPPING_DIR
    std::string const buildDirectory = ZEB_OPCUA_DEFAULT_MAPPING_DIR;
#else
    std::string const buildDirectory;
#endif
    std::string errors;
    void* handle = util::loadLibrary(file, "ZEB_OPCUA_MAPPING_PATH", buildDirectory, errors);
    if (!handle)
        throw ZebException("cannot load the OPC UA mapping library of \"" + libraryName + "\" (" + file + "):" + errors);
    libraries.emplace(libraryName, handle);
    return handle;
}

}  // namespace

OpcUaZeb::OpcUaZeb(Properties defaultProperties)
    : Zeb(std::move(defaultProperties)), runner_(std::make_shared<Runner>()) {
    runner_->thread = std::thread([runner = runner_] { runner->context.run(); });
}

std::shared_ptr<OpcUaZeb> OpcUaZeb::create(Properties defaultProperties) {
    return std::shared_ptr<OpcUaZeb>(new OpcUaZeb(std::move(defaultProperties)));
}

OpcUaZeb::~OpcUaZeb() {
    runner_->stop();
}

boost::asio::io_context& OpcUaZeb::ioContext() {
    return runner_->context;
}

std::shared_ptr<OpcUaClient> OpcUaZeb::getClient(std::string const& endpoint, Properties const&) {
    network::uri const uri(endpoint);  // throws std::invalid_argument
    if (uri.scheme() != scheme || uri.host().empty() || uri.has_fragment() || uri.has_query())
        throw std::invalid_argument("not an OPC UA endpoint (opc.tcp://host:port[/path]): " + endpoint);
    std::lock_guard<std::mutex> lock(clientsMutex_);
    auto& client = clients_[endpoint];
    if (!client) client = std::make_shared<OpcUaClient>(endpoint);
    return client;
}

std::string OpcUaZeb::mappingLibraryFile(std::string const& libraryName) {
    return "lib" + libraryName + "-opcua.so";
}

void* OpcUaZeb::factory(std::string const& libraryName, std::string const& kind, std::string const& typeName) {
    void* library = openMappingLibrary(libraryName);
    std::string const symbol = "generated_opcua_" + kind + "_" + typeName;
    void* function = dlsym(library, symbol.c_str());
    if (!function)
        throw ZebException("the OPC UA mapping library of \"" + libraryName + "\" has no factory " + symbol);
    return function;
}

void* OpcUaZeb::getPublisher(std::string libraryName, std::string typeName, std::string const& uri,
                             std::vector<std::shared_ptr<::orv::zeb::ps::qos::QoS>> const& qos, Properties properties) {
    auto make = reinterpret_cast<PubSubFactory>(factory(libraryName, "Publisher", typeName));
    return make(uri, qos, properties, shared_from_this());
}

void* OpcUaZeb::getSubscriber(std::string libraryName, std::string typeName, std::string const& uri,
                              std::vector<std::shared_ptr<::orv::zeb::ps::qos::QoS>> const& qos, Properties properties) {
    auto make = reinterpret_cast<PubSubFactory>(factory(libraryName, "Subscriber", typeName));
    return make(uri, qos, properties, shared_from_this());
}

void* OpcUaZeb::getMrvSubscriber(std::string libraryName, std::string typeName, std::string const& uri,
                                 std::vector<std::shared_ptr<::orv::zeb::ps::qos::QoS>> const& qos, Properties properties) {
    auto make = reinterpret_cast<PubSubFactory>(factory(libraryName, "MrvSubscriber", typeName));
    return make(uri, qos, properties, shared_from_this());
}

void* OpcUaZeb::getClient(std::string libraryName, std::string typeName, std::string uri,
                          std::vector<std::shared_ptr<::orv::zeb::rr::qos::QoS>> const& qos, Properties properties) {
    auto make = reinterpret_cast<ClientFactory>(factory(libraryName, "Client", typeName));
    return make(uri, qos, properties, shared_from_this());
}

void* OpcUaZeb::createDataEntity(std::string libraryName, std::string typeName) {
    auto make = reinterpret_cast<DataEntityFactory>(factory(libraryName, "DataEntity", typeName));
    return make();
}

void OpcUaZeb::registerScheme() {
    WexFactory::registerZebMaker(scheme, [] { return std::static_pointer_cast<Zeb>(OpcUaZeb::create()); });
}

namespace {
// Loading the transport makes it serve its scheme.
[[maybe_unused]] bool const registered = (OpcUaZeb::registerScheme(), true);
}  // namespace

}  // namespace orv::zeb::opcua::detail
