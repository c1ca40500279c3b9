#include <zeb/opcua/OpcUaClient.hpp>

#include "client/ClientImpl.hpp"

#include <cstdint>
#include <limits>

#include <zeb/exceptions.hpp>

namespace orv::zeb::opcua::detail {

namespace {

// Lets a caller that waits with awaitReply() drive the client while it
// waits: boost calls it on the waiting thread when a wait on the request's
// future begins and the future is not ready yet.
// Small enough to be kept inside boost's function object, which boost
// copies at every wait.
template <class Response>
struct AwaitHook {
    using result_type = void;
    std::weak_ptr<Pending> pending;

    void operator()(boost::promise<UaCpp<Response>>&) const {
        auto const& deadline = waiting::currentDeadline();
        if (!deadline) return;  // a plain wait: the client thread hands the reply over
        auto p = pending.lock();
        if (!p) return;
        if (auto c = p->client.lock()) c->await(p, *deadline);
    }
};

// The wait this thread announced (waiting::Announce): its caller is listed
// as waiting, with this waiter, by the submission of its request.
struct Announced {
    bool active = false;
    Clock::time_point deadline{};
    std::shared_ptr<Pending> pending;
    std::weak_ptr<OpcUaClient::Impl> client;
    Waiter waiter;
};
thread_local Announced announced;

// The announced waiter, for a request its caller can wait for.
Waiter* announcedWaiter(Submission const& how) {
    if (!announced.active || announced.pending || !(how.deadline || how.mustSend)) return nullptr;
    return &announced.waiter;
}

// Notes the request that the announced waiter waits for, if it was listed.
void noteAnnounced(Waiter* waiter, std::shared_ptr<Pending> const& pending,
                   std::shared_ptr<OpcUaClient::Impl> const& client) {
    if (!waiter || waiter->pending != pending.get() || pending->waiter != waiter) return;
    announced.pending = pending;
    announced.client = client;
}

// A request viewing the caller's `count` items; it owns nothing.
template <class Request, class Item>
Request viewRequest(Item* items, std::size_t count, Item* Request::*array, std::size_t Request::*size) {
    if (count != 0 && items == nullptr)
        throw std::invalid_argument("no items given for a request of " + std::to_string(count));
    Request request;
    UA_init(&request, UaTypeOf<Request>::get());
    request.*array = items;
    request.*size = count;
    return request;
}

// The transport deadline of a read or write: none when it has already
// passed at submission (nobody waits then).
Submission timedSubmission(Clock::time_point deadline, bool mayWait) {
    Submission how;
    if (deadline > Clock::now()) {
        how.deadline = deadline;
        how.waited = mayWait;
    }
    return how;
}

}  // namespace

WriteJudge::~WriteJudge() = default;

OpcUaClient::OpcUaClient(std::string endpoint, Options options)
    : impl_(std::make_shared<Impl>(std::move(endpoint), options)) {
    impl_->start();
}

OpcUaClient::~OpcUaClient() {
    impl_->stop();
}

std::string const& OpcUaClient::endpoint() const {
    return impl_->endpoint();
}

bool OpcUaClient::isConnected() const {
    return impl_->isConnected();
}

template <class Response, class Request>
boost::future<UaCpp<Response>> OpcUaClient::submit(char const* what, Request& request, Submission const& how) {
    auto pending = impl_->newRecord<PendingOf<Response>>();
    pending->what = what;
    pending->requestType = UaTypeOf<Request>::get();
    pending->responseType = UaTypeOf<Response>::get();
    // Only a caller with a deadline ahead, or one that waits without a
    // limit (a call), can wait with awaitReply().
    if (how.deadline || how.mustSend) {
        pending->client = impl_;
        pending->promise.set_wait_callback(AwaitHook<Response>{pending});
    }
    if (how.keepsClient) pending->keepAlive = weak_from_this().lock();
    auto future = pending->promise.get_future();
    Waiter* const waiter = announcedWaiter(how);
    impl_->submit(pending, &request, how, waiter);
    noteAnnounced(waiter, pending, impl_);
    return future;
}

template <class Response, class Request>
UaCpp<Response> OpcUaClient::submitAndWait(char const* what, Request& request, Submission const& how,
                                           Clock::time_point deadline) {
    auto pending = impl_->newRecord<PendingOf<Response>>();
    pending->what = what;
    pending->requestType = UaTypeOf<Request>::get();
    pending->responseType = UaTypeOf<Response>::get();
    if (how.keepsClient) pending->keepAlive = weak_from_this().lock();
    auto reply = pending->promise.get_future();
    impl_->submitAndAwait(pending, &request, how, deadline);
    // Ready unless the deadline passed first; a failure decided elsewhere
    // (the client closing, the keeper at the deadline) may still be on its
    // way. Never sent, it says why: what the last connection attempt got.
    if (awaitReply(reply, deadline) != boost::future_status::ready) {
        std::string const prefix = std::string("OPC UA ") + what + " on " + impl_->endpoint();
        if (auto const why = impl_->unsentReason(*pending))
            throw TimeoutException(prefix + " timed out before it could be sent: " + *why);
        throw TimeoutException(prefix + ": no reply before its deadline");
    }
    return reply.get();
}

namespace waiting {

Announce::Announce(std::chrono::steady_clock::time_point deadline)
    : active_(!announced.active && deadline > Clock::now()) {
    if (!active_) return;
    announced.active = true;
    announced.deadline = deadline;
}

Announce::~Announce() {
    if (!active_) return;
    // Never waited for: the request is left to the client, as by a caller
    // whose wait ended.
    awaitAnnounced(Clock::time_point::min());
    announced.active = false;
    announced.waiter = Waiter{};
}

void awaitAnnounced(std::chrono::steady_clock::time_point deadline) {
    if (!announced.pending) return;
    std::shared_ptr<Pending> const pending = std::move(announced.pending);
    if (auto const client = announced.client.lock()) client->awaitAnnounced(pending, announced.waiter, deadline);
    announced.client.reset();
}

}  // namespace waiting

std::vector<UA_ReadValueId> OpcUaClient::makeReadValueIds(std::vector<SharedNodeId> const& nodeIds) {
    std::vector<UA_ReadValueId> items(nodeIds.size());
    for (std::size_t i = 0; i < nodeIds.size(); ++i) {
        UA_ReadValueId_init(&items[i]);
        items[i].nodeId = *nodeIds[i];  // shallow: the item owns nothing
        items[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    return items;
}

boost::future<OpcUaClient::ReadResult> OpcUaClient::readValuesAsync(UA_ReadValueId* items, std::size_t count,
                                                                    std::chrono::steady_clock::time_point deadline) {
    auto request = viewRequest(items, count, &UA_ReadRequest::nodesToRead, &UA_ReadRequest::nodesToReadSize);
    request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    // Reads are made by pollers that must never block. One without a limit
    // answers for the connection it finds: it never waits for the next.
    Submission how = timedSubmission(deadline, false);
    how.connectionBound = !how.deadline;
    return submit<UA_ReadResponse>("read", request, how);
}

boost::future<OpcUaClient::WriteResult> OpcUaClient::writeValuesAsync(UA_WriteValue* values, std::size_t count,
                                                                      std::chrono::steady_clock::time_point deadline) {
    auto request = viewRequest(values, count, &UA_WriteRequest::nodesToWrite, &UA_WriteRequest::nodesToWriteSize);
    return submit<UA_WriteResponse>("write", request, timedSubmission(deadline, true));
}

void OpcUaClient::writeValuesUnwaited(UA_WriteValue* values, std::size_t count,
                                      std::shared_ptr<WriteJudge const> judge) {
    if (!judge) throw std::invalid_argument("no judge given for a write nobody waits for");
    auto request = viewRequest(values, count, &UA_WriteRequest::nodesToWrite, &UA_WriteRequest::nodesToWriteSize);
    auto pending = impl_->newRecord<UnwaitedWrite>();
    pending->what = "write";
    pending->requestType = &UA_TYPES[UA_TYPES_WRITEREQUEST];
    pending->responseType = &UA_TYPES[UA_TYPES_WRITERESPONSE];
    pending->judge = std::move(judge);
    pending->values = count;
    pending->lazy = true;
    impl_->submit(pending, &request, Submission{});
}

OpcUaClient::WriteResult OpcUaClient::writeValuesAndWait(UA_WriteValue* values, std::size_t count,
                                                         std::chrono::steady_clock::time_point deadline) {
    auto request = viewRequest(values, count, &UA_WriteRequest::nodesToWrite, &UA_WriteRequest::nodesToWriteSize);
    return submitAndWait<UA_WriteResponse>("write", request, timedSubmission(deadline, true), deadline);
}

boost::future<OpcUaClient::CallResult> OpcUaClient::callMethodsAsync(UA_CallMethodRequest* requests, std::size_t count,
                                                                     std::chrono::steady_clock::time_point submitDeadline,
                                                                     long replyTimeoutMs) {
    auto request =
        viewRequest(requests, count, &UA_CallRequest::methodsToCall, &UA_CallRequest::methodsToCallSize);
    Submission how;
    // A reply timeout too long for the clock's nanoseconds is no limit; a
    // negative one is a deadline already past: the call goes out and its
    // future fails at once.
    constexpr long longest = std::numeric_limits<std::int64_t>::max() / 1000000;
    if (replyTimeoutMs < 0) {
        how.deadline = Clock::now();
    } else if (replyTimeoutMs > 0 && replyTimeoutMs < longest) {
        how.deadline = deadlineAfter(std::chrono::nanoseconds(std::int64_t{replyTimeoutMs} * 1000000));
        how.waited = true;
    }
    how.keepsClient = true;
    how.mustSend = true;
    how.sendDeadline = submitDeadline;
    return submit<UA_CallResponse>("call", request, how);
}

boost::future<void> OpcUaClient::asyncConnect() {
    return impl_->asyncConnect();
}

NotificationQueue<OpcUaClient::ConnectionCallback>::Handle OpcUaClient::addConnectionCallback(
    ConnectionCallback callback, std::shared_ptr<DeliveryLane> lane) {
    return impl_->addConnectionCallback(std::move(callback), std::move(lane));
}

NotificationQueue<OpcUaClient::MonitoredNode>::Handle OpcUaClient::monitor(
    SharedNodeId nodeId, std::chrono::milliseconds samplingInterval, std::function<void(UA_DataValue*)> callback,
    std::shared_ptr<DeliveryLane> lane) {
    return impl_->monitor(std::move(nodeId), samplingInterval, std::move(callback), std::move(lane));
}

std::shared_ptr<DeliveryLane> OpcUaClient::newDeliveryLane(std::string owner, DeliveryLaneOptions options) const {
    return impl_->newDeliveryLane(std::move(owner), std::move(options));
}

}  // namespace orv::zeb::opcua::detail
