#pragma once

// The base of every publish/subscribe entity (publisher and subscribers):
// its URI and the nodes it names, its OPC UA client, its state, and the
// checks and sample creators they share.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <network/uri.hpp>

#include <zeb/exceptions.hpp>
#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/OpcUaZeb.hpp>
#include <zeb/opcua/UriHelper.hpp>
#include <zeb/opcua/detail/ps/loggers.hpp>
#include <zeb/qos.hpp>
#include <zeb/util.hpp>

namespace orv::zeb::opcua::detail::ps {

enum EntityState : std::int32_t {
    NOT_INITIALIZED = 0,  ///< built, not yet handed out by its factory
    INITIALIZED = 1,      ///< usable
    CLOSED = 2,           ///< closed for good
};

template <class T, class ST>
class OpcUaBasePubSub {
public:
    OpcUaBasePubSub(std::string const& uri, std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>> const& qos,
                    orv::zeb::Zeb::Properties const& properties, std::shared_ptr<OpcUaZeb> const& zeb)
        : m_logger(internalLogger()),
          m_state(NOT_INITIALIZED),
          m_uri(uri),
          m_qos(qos),
          m_properties(properties),
          m_zeb(zeb) {
        if (!m_zeb) throw std::invalid_argument("no middleware instance given for Uri:" + m_uri);
        if (!orv::zeb::opcua::UriHelper::isPubSubUri(m_uri))
            throw std::invalid_argument("URI is not publish/subscribe URI uri:" + m_uri);
        orv::zeb::util::checkUri(m_uri, false, true);
        m_nodeIds = getNodeIds(m_uri);
        std::size_t const fields = ST().getDataValueCount();
        if (m_nodeIds.size() != fields)
            throw std::invalid_argument("number of OPC-UA nodes in the URI (" + std::to_string(m_nodeIds.size()) +
                                        ") " + "does not match the number of fields in the data type " + "(" +
                                        std::to_string(fields) + ")" + " Uri:" + m_uri);
        network::uri const parsed(m_uri);
        m_client = m_zeb->getClient("opc.tcp://" + parsed.authority() + parsed.path(), properties);
    }

    virtual ~OpcUaBasePubSub() = default;

    OpcUaBasePubSub(OpcUaBasePubSub const&) = delete;
    OpcUaBasePubSub& operator=(OpcUaBasePubSub const&) = delete;

    /// Returns only when the entity is INITIALIZED; otherwise logs at ERROR
    /// and throws IllegalStateException.
    void checkState() const {
        EntityState const state = m_state.load();
        if (state == CLOSED) refuse("Entity closed. Uri:" + m_uri);
        if (state == NOT_INITIALIZED) refuse("Entity is not INITIALIZED. Uri:" + m_uri);
    }

    log4cplus::Logger m_logger;
    // Read without a lock while close may write it on another thread.
    std::atomic<EntityState> m_state;
    std::string m_uri;
    std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>> m_qos;
    orv::zeb::Zeb::Properties m_properties;
    std::shared_ptr<OpcUaZeb> m_zeb;
    std::vector<SharedNodeId> m_nodeIds;
    std::shared_ptr<OpcUaClient> m_client;

private:
    [[noreturn]] void refuse(std::string const& message) const {
        if (m_logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) LOG4CPLUS_ERROR(m_logger, message);
        throw orv::zeb::IllegalStateException(message);
    }
};

/// `value` as the structure's OPC UA data class; a value of another class
/// is logged at ERROR on `logger` and refused with IllegalStateException.
template <class T, class ST>
ST const& obtainImpl(T const& value, log4cplus::Logger& logger) {
    if (auto const* impl = dynamic_cast<ST const*>(&value)) return *impl;
    static std::string const message = "data type for instance or value is incorrect. Not a OpcUa supported type";
    if (logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) LOG4CPLUS_ERROR(logger, message);
    throw orv::zeb::IllegalStateException(message);
}

/// A new, empty sample in shared ownership (one allocation).
template <class T, class ST>
std::shared_ptr<T> createDataEntityInternal(log4cplus::Logger&) {
    return std::make_shared<ST>();
}

/// A new, empty sample in sole ownership.
template <class ST>
std::unique_ptr<ST> createDataEntityImpl(log4cplus::Logger&) {
    return std::unique_ptr<ST>(new ST());
}

}  // namespace orv::zeb::opcua::detail::ps
