#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/future.hpp>

#include <zeb/export.hpp>
#include <zeb/opcua/NotificationQueue.hpp>
#include <zeb/opcua/UaCpp.hpp>

namespace orv::zeb::opcua::detail {

/// The connection to one OPC UA server endpoint, shared by every entity of
/// that endpoint.
///
/// A thread of its own drives the open62541 client: it receives replies and
/// completes the futures of requests, delivers monitored values and
/// connection changes, enforces deadlines, and reconnects with a bounded
/// back-off whenever the connection is lost, re-creating every monitored item
/// once the server is back. Requests are sent from the caller's thread as
/// soon as the client is connected; made while it is not, they wait (until
/// their deadline) and go out when it is.
///
/// Every future returned here becomes ready exactly once: with the reply, or
/// with an exception (orv::zeb::TimeoutException when its deadline ran out,
/// std::runtime_error when it could not be sent or the client was
/// destroyed). Callbacks and completions run on the client thread, holding
/// no lock of the client; an exception a callback throws is logged and
/// dropped.
class ZEB_API OpcUaClient {
public:
    using ReadResult = UaCpp<UA_ReadResponse, std::unique_ptr<UA_ReadResponse, void (*)(UA_ReadResponse*)>>;
    using WriteResult = UaCpp<UA_WriteResponse>;
    using CallResult = UaCpp<UA_CallResponse>;
    using ConnectionCallback = std::function<void(bool)>;

    /// One monitored node: what monitor() registers.
    struct MonitoredNode {
        SharedNodeId nodeId;
        std::chrono::milliseconds samplingInterval;
        std::function<void(UA_DataValue*)> callback;
        std::uint64_t key = 0;  ///< the client's own identifier of the registration
    };

    /// Starts the client thread and the first connection attempt. `endpoint`
    /// is "opc.tcp://host:port[/path]".
    explicit OpcUaClient(std::string endpoint);
    /// Fails every request still in flight, closes the connection (bounded
    /// in time, also when the server does not answer) and stops the thread.
    ~OpcUaClient();
    OpcUaClient(OpcUaClient const&) = delete;
    OpcUaClient& operator=(OpcUaClient const&) = delete;

    std::string const& endpoint() const;
    bool isConnected() const;

    /// One read item for the Value attribute of each node, in order. The items
    /// point into `nodeIds` and own nothing.
    static std::vector<UA_ReadValueId> makeReadValueIds(std::vector<SharedNodeId> const& nodeIds);

    /// Reads the items. The items are copied before the call returns. The
    /// future fails with TimeoutException when no reply has come by
    /// `deadline`; a deadline already past when the call is made leaves the
    /// request to the client's own response timeout instead.
    boost::future<ReadResult> readValuesAsync(UA_ReadValueId* items, std::size_t count,
                                              std::chrono::steady_clock::time_point deadline);

    /// Writes the values, with the same copying and deadline rules.
    boost::future<WriteResult> writeValuesAsync(UA_WriteValue* values, std::size_t count,
                                                std::chrono::steady_clock::time_point deadline);

    /// Calls the methods. Waits for the connection until `submitDeadline` and
    /// throws when the call cannot be sent by then (TimeoutException) or is
    /// refused (std::runtime_error). The future fails with TimeoutException
    /// when no reply has come within `replyTimeoutMs` (0: no limit).
    boost::future<CallResult> callMethodsAsync(UA_CallMethodRequest* requests, std::size_t count,
                                               std::chrono::steady_clock::time_point submitDeadline,
                                               long replyTimeoutMs);

    /// Ready once the client is connected; fails when a connection attempt
    /// gives up (the client keeps trying afterwards).
    boost::future<void> asyncConnect();

    /// `callback(false)` when the connection is lost, `callback(true)` when it
    /// is (re-)established.
    NotificationQueue<ConnectionCallback>::Handle addConnectionCallback(ConnectionCallback callback);

    /// Monitors the Value of `nodeId`: `callback` gets every data change, with
    /// a value valid during the call only. When the client is connected, the
    /// call waits until the server has created the monitored item and throws
    /// std::runtime_error when it refuses; otherwise the item is created when
    /// the connection comes up. Items are re-created after every reconnection.
    NotificationQueue<MonitoredNode>::Handle monitor(SharedNodeId nodeId, std::chrono::milliseconds samplingInterval,
                                                      std::function<void(UA_DataValue*)> callback);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace orv::zeb::opcua::detail
