#pragma once

// The generic queued subscriber: the facade, its queue, the predicates and
// subscription handles, and the most-recent-value store.

#include <zeb/ps/queue/DataEventImpl.hpp>
#include <zeb/ps/queue/EventPool.hpp>
#include <zeb/ps/queue/MapMrvSubscriber.hpp>
#include <zeb/ps/queue/NoopLoanedDataEntityImpl.hpp>
#include <zeb/ps/queue/QueuedSubscriber.hpp>
#include <zeb/ps/queue/QueuedSubscriberEvents.hpp>
#include <zeb/ps/queue/QueuedSubscriberImpl.hpp>
#include <zeb/ps/queue/QueuedSubscriberReads.hpp>
#include <zeb/ps/queue/QueuedSubscriberSubscribing.hpp>
#include <zeb/ps/queue/obtainImpl.hpp>
#include <zeb/ps/queue/predicates.hpp>
#include <zeb/ps/queue/subscriptions.hpp>
#include <zeb/ps/queue/waitState.hpp>
