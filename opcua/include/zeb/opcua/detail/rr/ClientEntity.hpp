#pragma once

// The OPC UA side of a request/reply client: the node ids of each interface
// method, the two timeouts of a call and the endpoint's OPC UA client, and
// the one operation that turns arguments into an OPC UA Call.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/future.hpp>
#include <open62541/types.h>

#include <network/uri.hpp>
#include <zeb/exceptions.hpp>
#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/OpcUaZeb.hpp>
#include <zeb/opcua/UriHelper.hpp>
#include <zeb/opcua/values.hpp>
#include <zeb/opcua/detail/RrInterfaceTraits.hpp>
#include <zeb/opcua/detail/properties.hpp>
#include <zeb/qos.hpp>
#include <zeb/rr.hpp>
#include <zeb/shared_vector.hpp>
#include <zeb/util.hpp>
#include <zeb/zeb.hpp>

namespace orv::zeb::opcua::detail::rr {

using CallReply = OpcUaClient::CallResult;
using CallFuture = boost::future<CallReply>;
/// Reads the method's result from its first output argument.
template <class R>
using ResultConverter = std::function<R(UA_Variant const&)>;

inline constexpr char const* submitTimeoutProperty = "opc.asyncCallSubmitTimeoutMs";

/// Milliseconds whose deadline no clock of nanoseconds can hold: no limit.
inline bool beyondClock(std::int64_t milliseconds) {
    return milliseconds > std::numeric_limits<std::int64_t>::max() / 1000000;
}

/// The method's result in `response`: exactly one method result, Good, with
/// an output argument for the converter.
template <class R>
R readCallResult(CallReply const& response, ResultConverter<R> const& convert) {
    if (response->resultsSize != 1)
        throw std::runtime_error("unexpected resultsSize in RPC call: " + std::to_string(response->resultsSize));
    UA_CallMethodResult const& result = response->results[0];
    if (result.statusCode != UA_STATUSCODE_GOOD)
        throw std::runtime_error(std::string("RPC call failed: ") + UA_StatusCode_name(result.statusCode));
    // A Good result without outputs must not hand the converter an argument
    // that is not there.
    if (result.outputArgumentsSize == 0 || result.outputArguments == nullptr)
        throw std::runtime_error("unexpected outputArgumentsSize in RPC call: 0");
    return convert(result.outputArguments[0]);
}

template <class I>
class ClientEntity : public virtual ::orv::zeb::rr::ClientRrEntity {
public:
    /// The node ids of one interface method on the server. Both are shallow
    /// copies of entries of nodeIds, which own the identifier data.
    struct Method {
        UA_NodeId objectId;
        UA_NodeId methodId;
    };

    ClientEntity(std::string const& uri, std::vector<std::shared_ptr<::orv::zeb::rr::qos::QoS>> const& qos,
                 ::orv::zeb::Zeb::Properties const& properties, std::shared_ptr<OpcUaZeb> const& zeb)
        : zeb(zeb) {
        if (!zeb) throw std::invalid_argument("no middleware instance given for Uri:" + uri);
        nodeIds = getNodeIds(uri);
        if (nodeIds.size() % 2 != 0)
            throw std::invalid_argument(
                "even number of node IDs expected in URI fragment, n pairs of (objectId, methodId)");
        std::size_t const pairs = nodeIds.size() / 2;
        std::size_t const count = ::generated::orv::opcua::RrInterfaceTraits<I>::methodCount();
        if (pairs != count) {
            std::ostringstream text;
            text << "interface has " << count << " methods, but " << pairs << " methods specified in URI";
            throw std::invalid_argument(text.str());
        }
        methods.reserve(pairs);
        for (std::size_t k = 0; k < pairs; ++k) methods.push_back(Method{*nodeIds[2 * k], *nodeIds[2 * k + 1]});
        submitTimeoutMs = getZebProperty<int>(properties, submitTimeoutProperty, 1000);
        std::int64_t const replyTime = ::orv::zeb::util::getReplyTimeQoS(qos);
        network::uri const parsed(uri);
        client = zeb->getClient("opc.tcp://" + parsed.authority() + parsed.path(), properties);
        // The transport counts 0 as no limit; so is a reply time whose
        // deadline lies beyond the clock.
        replyLimited = replyTime != ::orv::zeb::util::noReplyTime && !beyondClock(replyTime);
        replyTimeoutMs = replyLimited ? replyTime : 0;
    }

    ~ClientEntity() override = default;

    /// The node ids of a request/reply URI, in URI order.
    static std::vector<SharedNodeId> getNodeIds(std::string const& uri) {
        if (!::orv::zeb::opcua::UriHelper::isReqResUri(uri))
            throw std::invalid_argument("URI is not request/response URI. Uri:" + uri);
        ::orv::zeb::util::checkUri(uri, false, true);
        return ::orv::zeb::opcua::detail::getNodeIds(uri);
    }

    std::shared_ptr<::orv::zeb::Zeb> getZeb() const override { return zeb; }

    /// Releases the OPC UA client; every later use but getZeb is refused.
    /// Calls already submitted go on.
    void close() override { std::atomic_store(&client, std::shared_ptr<OpcUaClient>()); }

    boost::future<void> asyncConnect() override { return openClient()->asyncConnect(); }

    /// The registration alone owns the transport's handle: dropping it (or
    /// running its action) cancels the listener, whatever became of this
    /// entity.
    ::orv::zeb::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override {
        auto handle = std::make_shared<NotificationQueue<std::function<void(bool)>>::Handle>(
            openClient()->addConnectionCallback(std::move(listener)));
        return ::orv::zeb::rr::ListenerRegistration([handle = std::move(handle)]() mutable { handle.reset(); });
    }

    /// Submits the call of method `index` with `arguments` and returns the
    /// transport's reply. The transport has taken what it needs from the
    /// arguments by the time this returns.
    template <std::size_t N>
    CallFuture submitCall(std::size_t index, std::array<UA_Variant, N>& arguments) const {
        std::shared_ptr<OpcUaClient> const open = openClient();
        UA_CallMethodRequest request;
        UA_CallMethodRequest_init(&request);
        request.objectId = methods[index].objectId;  // borrowed, as are the arguments
        request.methodId = methods[index].methodId;
        request.inputArgumentsSize = N;
        request.inputArguments = arguments.data();
        auto const submitDeadline = deadlineAfter(std::chrono::milliseconds(submitTimeoutMs));
        return open->callMethodsAsync(&request, 1, submitDeadline, transportReplyTimeoutMs());
    }

    /// The call of method `index`, its result read by `convert` on the thread
    /// that completes it. The continuation holds the converter only.
    template <class R, std::size_t N>
    boost::future<R> callMethodAsync(std::size_t index, std::array<UA_Variant, N>& arguments,
                                     ResultConverter<R> convert) const {
        return unpackWhenDone<R>(submitCall(index, arguments), std::move(convert));
    }

    /// The result of `reply`, read by `convert` on the thread that completes
    /// it (at once when it is complete already).
    template <class R>
    static boost::future<R> unpackWhenDone(CallFuture reply, ResultConverter<R> convert) {
        return reply.then(boost::launch::sync, [convert = std::move(convert)](CallFuture done) {
            return unpackCallResult<R>(std::move(done), convert);
        });
    }

    template <class R>
    static R unpackCallResult(CallFuture reply, ResultConverter<R> convert) {
        CallReply const response = reply.get();
        return readCallResult<R>(response, convert);
    }

protected:
    std::shared_ptr<OpcUaClient> openClient() const {
        auto open = std::atomic_load(&client);
        if (!open) throw ::orv::zeb::IllegalStateException("request/reply client closed");
        return open;
    }

    std::shared_ptr<OpcUaZeb> zeb;
    std::vector<SharedNodeId> nodeIds;
    std::vector<Method> methods;
    /// Read and reset atomically: close may run while calls are made.
    std::shared_ptr<OpcUaClient> client;
    std::int64_t submitTimeoutMs = 0;
    std::int64_t replyTimeoutMs = 0;
    /// Whether the reply time sets a limit: `replyTimeoutMs` is 0 both
    /// without a limit and for a reply time of 0.
    bool replyLimited = false;

    /// The reply timeout as the transport reads it: 0 for no limit, a
    /// negative one for a deadline already past (a reply time of 0 or less).
    long transportReplyTimeoutMs() const {
        if (!replyLimited) return 0;
        return replyTimeoutMs <= 0 ? -1 : static_cast<long>(replyTimeoutMs);
    }
};

}  // namespace orv::zeb::opcua::detail::rr

namespace orv::zeb::opcua::detail::rr {

// The arguments of a call are views: the variants never own or free what
// they point at, and the transport copies them before the call returns.

/// A scalar argument viewing `value`.
template <class T>
UA_Variant scalarArgument(T& value, UA_DataType const* type) {
    UA_Variant variant;
    UA_Variant_init(&variant);
    variant.type = type;
    variant.storageType = UA_VARIANT_DATA_NODELETE;
    variant.data = &value;
    return variant;
}

/// A one-dimensional array argument viewing the vector's elements, with the
/// vector's own length.
template <class E>
UA_Variant arrayArgument(::orv::zeb::shared_vector<E const> const& values, UA_DataType const* type) {
    UA_Variant variant;
    UA_Variant_init(&variant);
    variant.type = type;
    variant.storageType = UA_VARIANT_DATA_NODELETE;
    variant.arrayLength = values.size();
    variant.data = values.empty() ? UA_EMPTY_ARRAY_SENTINEL : const_cast<E*>(values.data());
    return variant;
}

/// The Boolean that a method returns in `value`, named `name` in messages.
/// An empty Boolean array holds no result to read.
inline bool booleanResult(char const* name, UA_Variant const& value) {
    ::orv::zeb::opcua::detail::binding::EnsureCorrectType(name, value, &UA_TYPES[UA_TYPES_BOOLEAN]);
    if (!UA_Variant_isScalar(&value) && value.arrayLength == 0)
        throw std::runtime_error("unexpected outputArgumentsSize in RPC call: 0");
    return *static_cast<UA_Boolean const*>(value.data) != 0;
}

}  // namespace orv::zeb::opcua::detail::rr
