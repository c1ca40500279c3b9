#pragma once

// What the client thread keeps of its monitored items, and what open62541's
// callbacks and the other threads leave for it (the inbox), taken in one go
// per pass of the client thread.

#include <zeb/opcua/OpcUaClient.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <open62541/client.h>

#include "Pending.hpp"

namespace orv::zeb::opcua::detail::client {

using MonitoredEntry = NotificationQueue<OpcUaClient::MonitoredNode>::Entry;

// What the client thread keeps about one monitored node.
struct ItemState {
    std::shared_ptr<MonitoredEntry> entry;  // valid however long the client thread needs it
    UA_UInt32 subscriptionId = 0;  // 0: not created in the current session
    UA_UInt32 monitoredItemId = 0;
    bool creating = false;
    // A refused item is asked for again only after a while.
    std::optional<Clock::time_point> retryAt;
    milliseconds retryBackoff{0};
    UA_StatusCode refusal = UA_STATUSCODE_GOOD;  // the last refusal, logged once
    std::uint64_t refusals = 0;                  // refusals since it was last logged
};
struct CreationRequest {
    std::uint64_t key;
    std::uint64_t generation;
    UA_UInt32 subscriptionId;  // the subscription the item was asked for on
};
// open62541 ended a subscription of the client's: it said the server
// changed its status (deleted it, or gave it to another session), or it
// deleted what it knew of it.
struct SubscriptionEnded {
    UA_UInt32 subscriptionId;
    UA_StatusCode status;  // of the status change
    bool deleted;          // open62541 deleted it (no status change)
};
struct Notification {
    std::uint64_t key;
    UA_UInt32 subscriptionId;
    UA_DataValue value;
};
struct ItemCreated {
    std::uint64_t request;  // key of creationRequests_
    UA_StatusCode status;
    UA_UInt32 monitoredItemId;
};
using State = std::tuple<UA_SecureChannelState, UA_SessionState, UA_StatusCode>;
// What open62541's callbacks and the other threads leave for the client
// thread.
struct Inbox {
    std::vector<State> states;
    bool statesLost = false;  // a change could not be noted: ask open62541 for its state
    // The answer to the subscription asked for: generation, id (0:
    // failed) and status.
    std::optional<std::tuple<std::uint64_t, UA_UInt32, UA_StatusCode>> subscriptionCreated;
    // The server answered a publish request "no subscription"; after the
    // answer above, if there is one in the same inbox.
    bool noSubscription = false;
    bool noSubscriptionSinceCreated = false;
    std::vector<SubscriptionEnded> subscriptionsEnded;
    std::vector<ItemCreated> itemsCreated;
    bool itemsLost = false;  // an item's creation could not be noted: ask for the unanswered again
    std::deque<std::pair<std::uint64_t, std::shared_ptr<MonitoredEntry>>> itemCommands;
    std::vector<Notification> notifications;
    SettledList received;  // replies to complete
    bool empty() const {
        return states.empty() && !statesLost && !subscriptionCreated && !noSubscription &&
               subscriptionsEnded.empty() && itemsCreated.empty() && !itemsLost && itemCommands.empty() &&
               notifications.empty() && received.empty();
    }
};


}  // namespace orv::zeb::opcua::detail::client
