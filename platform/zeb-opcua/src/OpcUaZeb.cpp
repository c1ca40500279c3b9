#include <zeb/opcua/OpcUaZeb.hpp>

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <network/uri.hpp>

#include <zeb/exceptions.hpp>
#include <zeb/opcua/UriHelper.hpp>
#include <zeb/util.hpp>

#include "exit.hpp"

namespace orv::zeb::opcua::detail {

// The I/O context and its thread. Shared with the thread, so that the
// context outlives a run() that is still on the stack when the instance is
// destroyed from one of its own handlers.
struct OpcUaZeb::Runner {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
    std::mutex mutex;
    std::condition_variable ended;
    bool stopping = false;  ///< guarded by `mutex`
    bool done = false;      ///< guarded by `mutex`: the thread has left run()

    // Called by the destructor and at process exit, whichever comes first.
    // The first caller stops and joins the thread; a later one returns at
    // once: it may be the I/O thread itself, releasing the instance from a
    // handler while the first caller waits for that handler to end.
    // At exit the wait ends at `deadline`: a handler that never returns (a
    // polling subscriber's listener stuck in a wait) is left to the
    // process's end, with this object, which the thread shares.
    void stop(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping) return;
            stopping = true;
        }
        work.reset();
        // What was handed to the I/O thread already still runs, and so does
        // what that hands on at once (a retired poller's cancelled timers):
        // stopping outright would abandon those handlers with everything
        // they hold, which at exit is only ever freed by the process's end.
        boost::asio::post(context, [this] { boost::asio::post(context, [this] { context.stop(); }); });
        if (!thread.joinable()) return;
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
            return;
        }
        if (deadline) {
            std::unique_lock<std::mutex> lock(mutex);
            if (!ended.wait_until(lock, *deadline, [this] { return done; })) {
                lock.unlock();
                thread.detach();
                logAtExit("the I/O thread is still in a handler (a listener that does not return?); "
                          "the process ends without waiting for it");
                return;
            }
        }
        thread.join();
    }

    void finished() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        ended.notify_all();
    }

    static void logAtExit(char const* what) noexcept;
};

namespace {

void logHandlerFailure(char const* what) noexcept {
    try {
        auto logger = log4cplus::Logger::getInstance("wex.zeb.opcua.transport");
        if (logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL))
            LOG4CPLUS_ERROR(logger, "I/O context handler failed: " << what);
    } catch (...) {
    }
}

}  // namespace

void OpcUaZeb::Runner::logAtExit(char const* what) noexcept {
    try {
        auto logger = log4cplus::Logger::getInstance("wex.zeb.opcua.transport");
        LOG4CPLUS_WARN(logger, what);
    } catch (...) {
    }
}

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
    runner_->thread = std::thread([runner = runner_] {
        // A handler's exception is logged and the context runs on: the
        // timers and posted work of every other entity depend on it.
        for (;;) {
            try {
                runner->context.run();
                runner->finished();
                return;
            } catch (std::exception const& e) {
                logHandlerFailure(e.what());
            } catch (...) {
                logHandlerFailure("unknown exception");
            }
        }
    });
    stopAtExit(runner_, [runner = runner_.get()](auto deadline) { runner->stop(deadline); });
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

namespace {

// A whole number from 1 to 999999999 set by the property `key`, if any.
std::optional<std::size_t> countProperty(Zeb::Properties const& properties, char const* key) {
    auto const found = properties.find(key);
    if (found == properties.end()) return std::nullopt;
    std::string const& text = found->second;
    bool const digits = !text.empty() && text.size() <= 9 &&
                        std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
    if (!digits || std::stoul(text) == 0)
        throw std::invalid_argument(std::string("invalid ") + key + ": \"" + printable(text) +
                                    "\" (a whole number from 1 to 999999999 expected)");
    return std::stoul(text);
}

// The client settings given by an entity's properties.
OpcUaClient::Options clientOptions(Zeb::Properties const& properties) {
    OpcUaClient::Options options;
    if (auto const n = countProperty(properties, OpcUaZeb::maxOutstandingProperty)) options.maxOutstanding = *n;
    if (auto const n = countProperty(properties, OpcUaZeb::maxWaitingValuesProperty)) options.maxWaitingValues = *n;
    return options;
}

}  // namespace

std::shared_ptr<OpcUaClient> OpcUaZeb::getClient(std::string const& endpoint, Properties const& properties) {
    std::string const normal = UriHelper::normalEndpoint(endpoint);  // throws std::invalid_argument
    auto const options = clientOptions(properties);
    std::lock_guard<std::mutex> lock(clientsMutex_);
    for (auto it = clients_.begin(); it != clients_.end();) it = it->second.expired() ? clients_.erase(it) : std::next(it);
    auto& entry = clients_[normal];
    auto client = entry.lock();
    if (!client) {
        client = std::make_shared<OpcUaClient>(normal, options);
        entry = client;
    }
    return client;
}

std::string OpcUaZeb::mappingLibraryFile(std::string const& libraryName) {
    return "lib" + libraryName + "-opcua.so";
}

void* OpcUaZeb::factory(std::string const& libraryName, std::string const& kind, std::string const& typeName) {
    // A library name is a name, never a path.
    bool const plain = !libraryName.empty() && libraryName.size() <= 100 &&
                       std::all_of(libraryName.begin(), libraryName.end(), [](unsigned char c) {
                           return std::isalnum(c) || c == '_' || c == '-' || c == '.';
                       }) && libraryName.front() != '.';
    if (!plain) throw std::invalid_argument("invalid library name \"" + printable(libraryName) + "\"");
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
