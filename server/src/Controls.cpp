// The test controls: reads and writes from the server side, added
// variables and the calls recorded, carried out by the server thread between
// its iterations; replies withheld or delayed, which the server thread and
// the callbacks of client requests heed.

#include "ServerImpl.hpp"

#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace m2server {

using detail::check;
using detail::nodeId;

// Holds a client's write or call back by the reply delay. False if the
// server is stopping: the request is then refused, not carried out.
bool PackageServer::Impl::delayReply() {
    std::unique_lock lock(mutex);
    if (replyDelay.count() > 0)
        changed.wait_for(lock, replyDelay, [this] { return stopping; });
    return !stopping;
}

DataValuePtr PackageServer::read(std::string const& nodeName) const {
    return impl_->onServerThread("read", [&nodeName](Impl::Instance& instance) {
        UA_ReadValueId item;
        UA_ReadValueId_init(&item);
        item.nodeId = nodeId(nodeName);
        item.attributeId = UA_ATTRIBUTEID_VALUE;
        DataValuePtr value(UA_DataValue_new());
        if (!value)
            throw std::bad_alloc();
        *value = UA_Server_read(instance.server, &item, UA_TIMESTAMPSTORETURN_BOTH);
        if (value->hasStatus && value->status == UA_STATUSCODE_BADNODEIDUNKNOWN)
            throw std::out_of_range("m2server: no node " + nodeName);
        return value;
    });
}

void PackageServer::write(std::string const& nodeName, UA_Variant const& value) {
    impl_->onServerThread("write", [&](Impl::Instance& instance) {
        UA_WriteValue item;
        UA_WriteValue_init(&item);
        item.nodeId = nodeId(nodeName);
        item.attributeId = UA_ATTRIBUTEID_VALUE;
        item.value.value = value;  // shallow: UA_Server_write copies what it keeps
        item.value.hasValue = true;
        Impl::serverSideWrite = true;
        UA_StatusCode const status = UA_Server_write(instance.server, &item);
        Impl::serverSideWrite = false;
        check(status, "writing " + nodeName);
    });
}

void PackageServer::withholdReplies(bool withhold) {
    std::unique_lock lock(impl_->mutex);
    impl_->withhold = withhold;
    impl_->changed.notify_all();
    if (!withhold)
        return;  // a parked server thread waits for the notification
    // The server thread may be inside an iteration, waiting for the network;
    // wake it and wait until it has finished, so that nothing sent after
    // this call is answered.
    lock.unlock();
    impl_->channel->wake();
    lock.lock();
    impl_->changed.wait(lock, [this] { return impl_->parked || !impl_->looping || !impl_->withhold; });
}

void PackageServer::limitSubscriptionLifetime(std::uint32_t cycles) {
    impl_->onServerThread("limitSubscriptionLifetime", [cycles](Impl::Instance& instance) {
        UA_Server_getConfig(instance.server)->lifeTimeCountLimits.max = cycles;
    });
}

std::size_t PackageServer::subscriptionCount() const {
    return impl_->onServerThread("subscriptionCount", [](Impl::Instance& instance) {
        UA_ReadValueId item;
        UA_ReadValueId_init(&item);
        item.nodeId =
            UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_SERVERDIAGNOSTICS_SERVERDIAGNOSTICSSUMMARY_CURRENTSUBSCRIPTIONCOUNT);
        item.attributeId = UA_ATTRIBUTEID_VALUE;
        UA_DataValue value = UA_Server_read(instance.server, &item, UA_TIMESTAMPSTORETURN_NEITHER);
        bool const counted = value.hasValue && UA_Variant_hasScalarType(&value.value, &UA_TYPES[UA_TYPES_UINT32]);
        std::size_t const count = counted ? *static_cast<UA_UInt32*>(value.value.data) : 0;
        UA_DataValue_clear(&value);
        if (!counted) throw std::runtime_error("m2server: the server does not count its subscriptions");
        return count;
    });
}

void PackageServer::setReplyDelay(std::chrono::milliseconds delay) {
    std::lock_guard lock(impl_->mutex);
    impl_->replyDelay = delay;
}

void PackageServer::addVariable(std::string const& nodeName, UA_Variant const& value, bool writable) {
    if (!value.type || value.arrayDimensionsSize > 1)
        throw std::invalid_argument("m2server: variable " + nodeName + " needs a scalar or a one-dimensional array");
    impl_->onServerThread("addVariable", [&](Impl::Instance& instance) {
        bool const isArray = !UA_Variant_isScalar(&value);
        auto slot = std::make_unique<Impl::Slot>(impl_.get(), value.type, isArray,
                                                 static_cast<std::uint32_t>(value.arrayLength));
        check(UA_Variant_copy(&value, &slot->value.value), "copying the value of " + nodeName);
        slot->value.hasValue = true;
        slot->value.hasSourceTimestamp = true;
        slot->value.sourceTimestamp = UA_DateTime_now();
        impl_->addSlotNode(instance, nodeName, std::move(slot), writable);
    });
}

PackageServer::MethodCall PackageServer::lastCall(std::string const& interfaceName) const {
    std::lock_guard lock(impl_->mutex);
    auto const it = impl_->calls.find(interfaceName);
    if (it == impl_->calls.end())
        throw std::out_of_range("m2server: no interface " + interfaceName);
    return it->second.calls;
}

}  // namespace m2server
