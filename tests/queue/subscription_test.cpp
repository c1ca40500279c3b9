// Subscriptions of a queued subscriber: the filter test and overlap check,
// synchronous and asynchronous subscriptions, and their handles.

#include "support.hpp"

namespace queuetest {
namespace {

using Predicate = orv::zeb::ps::queue::detail::DataEventPredicate<FloatT, Float>;
using Event = orv::zeb::ps::queue::DataEventImpl<FloatT, Float>;

// matches() is the same for every predicate; the poll scan's is reachable
// without registering anything.
bool matches(DataEvent<FloatT> const& event, DataEventFilter<FloatT> const& filter) {
    // Probe derives from Predicate only to reach its matches(). Its two overrides are stubs, so
    // nothing is registered or processed, and a fresh probe is built on each call.
    struct Probe : Predicate {
        std::unique_ptr<DataEventFilter<FloatT>> getFilter() override { return nullptr; }
        int matchAndProcess(std::shared_ptr<DataEvent<FloatT>> const&) override { return 0; }
    } probe;
    // The probe has no filter of its own, so the result depends only on the event and the filter
    // passed in.
    return probe.matches(event, filter);
}

// Builds an event with source time 1.0 and a sample of value 1. When withData is false the data
// pointer is null, and the same flag is also the third constructor argument; the tests use this
// for Removed events. The state is wrapped in a unique_ptr because that is how Event's constructor
// takes it.
Event eventOf(InstanceState state, InstanceEvent kind, bool withData = true) {
    return Event(1.0, withData ? std::shared_ptr<FloatT>(sample(1)) : nullptr, withData,
                 std::make_unique<InstanceState>(state), kind);
}

// A default-constructed filter is tried against all six combinations of state and event. The
// Removed ones carry no data, so a match does not depend on the event having data.
TEST(Filter, TheDefaultFilterMatchesEveryEventEvenWithoutData) {
    DataEventFilter<FloatT> const filter;
    EXPECT_EQ(filter.instanceState, InstanceState::Any);
    // Pins the underlying value of Any at 2, as well as its name.
    EXPECT_EQ(static_cast<int>(filter.instanceState), 2);
    for (auto state : {InstanceState::Alive, InstanceState::NotAlive})
        for (auto kind : {InstanceEvent::Created, InstanceEvent::Updated, InstanceEvent::Removed})
            EXPECT_TRUE(matches(eventOf(state, kind, kind != InstanceEvent::Removed), filter));
}

// filterOf({}, state) leaves the event set empty, which accepts every event. The first two checks
// therefore test the state alone, and the last two keep state Any and test the event set alone.
TEST(Filter, StateAndEventsRestrictTheMatch) {
    EXPECT_FALSE(matches(eventOf(InstanceState::NotAlive, InstanceEvent::Removed),
                         filterOf({}, InstanceState::Alive)));
    EXPECT_TRUE(matches(eventOf(InstanceState::NotAlive, InstanceEvent::Removed),
                        filterOf({}, InstanceState::NotAlive)));
    // Updated is not in {Created}, so a set that lacks the event's kind refuses the event.
    EXPECT_FALSE(matches(eventOf(InstanceState::Alive, InstanceEvent::Updated), filterOf({InstanceEvent::Created})));
    EXPECT_TRUE(matches(eventOf(InstanceState::Alive, InstanceEvent::Updated),
                        filterOf({InstanceEvent::Created, InstanceEvent::Updated, InstanceEvent::Removed})));
}

// This package's FloatT has no key, so no event matches a filter that names one of its instances.
// A ForeignFloat instance makes matches throw instead.
TEST(Filter, AnInstanceMatchesNothingOfThisPackageAndAForeignOneIsRefused) {
    auto filter = filterOf();
    filter.instance = std::shared_ptr<FloatT>(sample(1));
    EXPECT_FALSE(matches(eventOf(InstanceState::Alive, InstanceEvent::Created), filter));  // equal data, no key
    // The event without data fails as well, so the refusal does not come from comparing data.
    EXPECT_FALSE(matches(eventOf(InstanceState::NotAlive, InstanceEvent::Removed, false), filter));
    // ForeignFloat is a FloatT that is not the Float implementation. It is refused even though
    // this event has no data to compare.
    filter.instance = std::make_shared<ForeignFloat>();
    EXPECT_EQ(m2test::messageOf<orv::zeb::IllegalStateException>(
                  [&] { matches(eventOf(InstanceState::NotAlive, InstanceEvent::Removed, false), filter); }),
              "data type for instance or value is incorrect. Not a Zeb supported type");
}

// One row of the Overlap table: two filters, and whether filterIntersect must report that they
// overlap. The name labels the generated test.
struct OverlapCase {
    std::string name;
    DataEventFilter<FloatT> a;
    DataEventFilter<FloatT> b;
    bool overlap;
};

// This is the gtest PrintTo hook. It prints only the case name, so failure output shows, for
// example, SharedEvent rather than the raw filter objects.
void PrintTo(OverlapCase const& c, std::ostream* os) { *os << c.name; }

// Takes the filter by value and sets a fresh sample(1) as its instance. Two results therefore hold
// equal data in different objects.
DataEventFilter<FloatT> withInstance(DataEventFilter<FloatT> filter) {
    filter.instance = std::shared_ptr<FloatT>(sample(1));
    return filter;
}

class Overlap : public ::testing::TestWithParam<OverlapCase> {};

// Every row is checked in both argument orders, so filterIntersect must give the same answer
// whichever filter comes first.
TEST_P(Overlap, OfTwoFilters) {
    EXPECT_EQ(Queue::filterIntersect(GetParam().a, GetParam().b), GetParam().overlap);
    EXPECT_EQ(Queue::filterIntersect(GetParam().b, GetParam().a), GetParam().overlap);
}

// The rows: sets sharing Created overlap, but {Created} and {Removed} do not. An empty set
// overlaps any set. Alive and NotAlive do not overlap, but Any overlaps Alive. Two instance
// filters of this keyless type never overlap, while an instance filter overlaps one without. The
// lambda names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Queue, Overlap,
    ::testing::Values(
        OverlapCase{"SharedEvent", filterOf({InstanceEvent::Created}),
                    filterOf({InstanceEvent::Created, InstanceEvent::Updated}), true},
        OverlapCase{"DisjointEvents", filterOf({InstanceEvent::Created}), filterOf({InstanceEvent::Removed}), false},
        OverlapCase{"EmptySetOverlapsAnySet", filterOf(), filterOf({InstanceEvent::Removed}), true},
        OverlapCase{"DifferentStates", filterOf({}, InstanceState::Alive), filterOf({}, InstanceState::NotAlive),
                    false},
        OverlapCase{"AnyStateOverlaps", filterOf({}, InstanceState::Alive), filterOf(), true},
        OverlapCase{"TwoInstancesOfThisPackageNever", withInstance(filterOf()), withInstance(filterOf()), false},
        OverlapCase{"OneInstanceOverlapsAnyInstance", withInstance(filterOf()), filterOf(), true}),
    [](auto const& info) { return info.param.name; });

// ---- the overlap check of new subscriptions ------------------------------------

auto const all = std::set<InstanceEvent>{InstanceEvent::Created, InstanceEvent::Updated, InstanceEvent::Removed};
// These stubs cover the two callback kinds: a listener that receives each event, and a notifier
// that receives only the subscriber.
void ignoreEvent(Subscriber<FloatT>&, DataEvent<FloatT> const&) {}
void ignoreNotice(Subscriber<FloatT>&) {}

// Runs the call and returns the message of the std::runtime_error it throws. Refused filters are
// expected to give "filter intersection".
std::string refusal(std::function<void()> subscribe) {
    return m2test::messageOf<std::runtime_error>(std::move(subscribe));
}

// On an empty queue, a synchronous filter listing all three events is accepted. After that, every
// further filter is refused, asynchronous or synchronous, even ones the first does not fully
// cover.
TEST(FilterCheck, WithNothingRegisteredEveryFilterIsTakenEvenOneSelectingAll) {
    auto const queue = makeQueue();
    auto const everything = queue->subscribe(filterOf(all), ignoreEvent);
    EXPECT_EQ(refusal([&] { queue->subscribeAsync(filterOf({InstanceEvent::Removed}), ignoreNotice); }),
              "filter intersection");
    EXPECT_EQ(refusal([&] { queue->subscribe(filterOf({}, InstanceState::NotAlive), ignoreEvent); }),
              "filter intersection");
    // The refused calls registered nothing: there is still one synchronous subscription and no
    // asynchronous predicate.
    EXPECT_EQ(queue->syncSubscriptions.size(), 1u);
    EXPECT_TRUE(queue->predicates.empty());
}

// Asynchronous filters are not checked against each other for overlap, so the two identical empty
// filters are both accepted.
TEST(FilterCheck, AsynchronousSubscriptionsAreOnlyCheckedByTheSelectAllRule) {
    auto const queue = makeQueue();
    auto const first = queue->subscribeAsync(filterOf(), ignoreEvent);
    auto const second = queue->subscribeAsync(filterOf(), ignoreNotice);  // overlapping, yet taken
    auto const open = queue->subscribe(filterOf(), ignoreEvent);          // open in all three parts: taken
    // Listing all three events is refused here only because other subscriptions already exist.
    EXPECT_EQ(refusal([&] { queue->subscribeAsync(filterOf(all), ignoreEvent); }), "filter intersection");
    EXPECT_EQ(refusal([&] { queue->subscribe(filterOf({InstanceEvent::Created}), ignoreEvent); }),
              "filter intersection");  // overlaps the open synchronous one
    // Only the two accepted asynchronous subscriptions hold predicates; the synchronous one lives
    // in syncSubscriptions.
    EXPECT_EQ(queue->predicates.size(), 2u);
}

// A reader blocked in readDataEvents holds a predicate while it waits. That alone is enough to
// refuse a filter listing every event.
TEST(FilterCheck, AWaitingReaderCountsForTheSelectAllRule) {
    auto const queue = makeQueue();
    Events events;
    // Limit 0 with a 10 s timeout, run on another thread. Nothing is ever fed, so close() later
    // ends the read with 0 taken.
    auto reading = std::async(std::launch::async, [&] { return queue->readDataEvents(filterOf(), events, 0, 10s); });
    // Checks predicates under dataMutex until the reader's entry appears. Otherwise the subscribe
    // could run before the reader has registered and be accepted.
    ASSERT_TRUE(m2test::eventually([&] {
        std::lock_guard<std::mutex> lock(queue->dataMutex);
        return queue->predicates.size() == 1;
    }));
    EXPECT_EQ(refusal([&] { queue->subscribe(filterOf(all), ignoreEvent); }), "filter intersection");
    queue->close();
    EXPECT_EQ(reading.get(), 0u);
}

// Alive and NotAlive do not overlap, so both are accepted. A second NotAlive filter clashes until
// the first is closed; after that the same filter is accepted.
TEST(FilterCheck, DisjointSynchronousSubscriptionsAreTakenAndAClosedOneMakesRoom) {
    auto const queue = makeQueue();
    auto const alive = queue->subscribe(filterOf({}, InstanceState::Alive), ignoreEvent);
    auto dead = queue->subscribe(filterOf({}, InstanceState::NotAlive), ignoreEvent);
    EXPECT_EQ(refusal([&] { queue->subscribe(filterOf({}, InstanceState::NotAlive), ignoreEvent); }),
              "filter intersection");
    dead->close();
    EXPECT_NO_THROW(queue->subscribe(filterOf({}, InstanceState::NotAlive), ignoreEvent));
}

// Instance filters of this type never overlap, so the second is accepted. Its handle is discarded
// at once.
TEST(FilterCheck, TwoSubscriptionsNamingAnInstanceAreBothTaken) {
    auto const queue = makeQueue();
    auto const a = queue->subscribe(withInstance(filterOf()), ignoreEvent);
    EXPECT_NO_THROW(queue->subscribe(withInstance(filterOf()), ignoreEvent));
}

// ---- synchronous subscriptions --------------------------------------------------

TEST(Subscribe, LeavesTheCallersCallbackAndFilterAndStoresCopies) {
    auto const queue = makeQueue();
    int calls = 0;
    Queue::EventCallback const callback = [&](Subscriber<FloatT>&, DataEvent<FloatT> const&) { ++calls; };
    auto filter = filterOf({InstanceEvent::Created});
    // After this call the caller's filter is emptied, which would widen it to every event if the
    // queue shared it. The callback is checked to still hold a target.
    auto const subscription = queue->subscribe(filter, callback);
    filter.instanceEvents.clear();
    ASSERT_TRUE(callback);
    // The first sample fed arrives as Created and the second as Updated, so only one of them
    // matches the stored {Created}.
    feed(*queue, 1);
    feed(*queue, 2);
    EXPECT_EQ(queue->poll(0, 0ms), 1u);  // the stored filter is still {Created}
    EXPECT_EQ(calls, 1);
}

// All three subscribe forms check the instance's type and throw before registering anything, so
// both containers stay empty.
TEST(Subscribe, RefusesAFilterInstanceOfAnotherClassBeforeRegistering) {
    auto const queue = makeQueue();
    auto filter = filterOf();
    filter.instance = std::make_shared<ForeignFloat>();
    // A vector of std::function lets one loop check the synchronous form, the asynchronous
    // listener and the asynchronous notifier alike.
    for (auto const& call : std::vector<std::function<void()>>{
             [&] { queue->subscribe(filter, ignoreEvent); }, [&] { queue->subscribeAsync(filter, ignoreEvent); },
             [&] { queue->subscribeAsync(filter, ignoreNotice); }})
        EXPECT_EQ(m2test::messageOf<orv::zeb::IllegalStateException>(call),
                  "data type for instance or value is incorrect. Not a Zeb supported type");
    EXPECT_TRUE(queue->predicates.empty());
    EXPECT_TRUE(queue->syncSubscriptions.empty());
}

// ---- asynchronous subscriptions -------------------------------------------------

TEST(SubscribeAsync, AListenerTakesTheMatchingQueuedEventsBeforeItReturnsThenEveryNewOne) {
    // Three samples are queued before subscribing. During subscribeAsync the listener runs on the
    // two Updated samples in queue order and takes them out of the queue. A later Updated sample
    // goes straight to the listener.
    auto const queue = makeQueue();
    feed(*queue, 1);  // Created
    feed(*queue, 2);  // Updated
    feed(*queue, 3);  // Updated
    std::vector<float> seen;
    std::vector<Subscriber<FloatT>*> subscribers;
    auto const subscription = queue->subscribeAsync(filterOf({InstanceEvent::Updated}),
                                                    [&](Subscriber<FloatT>& s, DataEvent<FloatT> const& e) {
                                                        seen.push_back(valueOf(*e.getData()));
                                                        subscribers.push_back(&s);
                                                    });
    // This is already filled when subscribeAsync returns, so the backlog was delivered on the
    // calling thread.
    EXPECT_EQ(seen, (std::vector<float>{2, 3}));
    feed(*queue, 4);
    EXPECT_EQ(seen, (std::vector<float>{2, 3, 4}));
    // The Subscriber handed to the callback is the queue object itself.
    for (auto* s : subscribers) EXPECT_EQ(s, static_cast<Subscriber<FloatT>*>(queue.get()));
    // Only the Created sample, which the filter did not take, is left for read(0).
    EXPECT_EQ(valuesOf(queue->read(0)), (std::vector<float>{1}));
}

// A notifier is called once for the whole matching backlog of three, not once per event, and it
// leaves the events queued. Each new event calls it again, so told reaches 2 and all four samples
// remain.
TEST(SubscribeAsync, ANotifierIsToldOnceOfTheQueuedEventsAndLeavesThemQueued) {
    auto const queue = makeQueue();
    for (float v : {1.f, 2.f, 3.f}) feed(*queue, v);
    int told = 0;
    auto const subscription = queue->subscribeAsync(filterOf(), [&](Subscriber<FloatT>&) { ++told; });
    EXPECT_EQ(told, 1);
    feed(*queue, 4);
    EXPECT_EQ(told, 2);
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{1, 2, 3, 4}));
}

// No call on an empty queue. A queue holding only a Created sample calls neither the Removed
// notifier nor the Updated listener.
TEST(SubscribeAsync, NoCallbackForAnEmptyQueueOrOneWithoutAMatch) {
    auto const queue = makeQueue();
    int calls = 0;
    auto const first = queue->subscribeAsync(filterOf({InstanceEvent::Removed}), [&](Subscriber<FloatT>&) { ++calls; });
    feed(*queue, 1);
    auto const second = queue->subscribeAsync(
        filterOf({InstanceEvent::Updated}), [&](Subscriber<FloatT>&, DataEvent<FloatT> const&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(SubscribeAsync, PurgesExpiredEventsAtTheHeadBeforeItsScan) {
    // Sets a 1000 ms Deadline and no latency. All three samples get 5 s old times, but the
    // second's source time lies a minute ahead, so only it counts as fresh. The head purge drops
    // sample 1 and stops at sample 2.
    auto const queue = makeQueue(0, 1000);
    long const now = orv::zeb::util::currentTimeMillis();
    queue->newData(sample(1), orv::zeb::util::timestampToDouble(now - 5000), 1, now - 5000);
    queue->newData(sample(2), orv::zeb::util::timestampToDouble(now + 60'000), 1, now - 5000);
    queue->newData(sample(3), orv::zeb::util::timestampToDouble(now - 5000), 1, now - 5000);
    std::vector<float> seen;
    auto const subscription = queue->subscribeAsync(
        filterOf(), [&](Subscriber<FloatT>&, DataEvent<FloatT> const& e) { seen.push_back(valueOf(*e.getData())); });
    EXPECT_EQ(seen, (std::vector<float>{2, 3}));  // the expired third is behind a younger one
}

// A single sample, older than the deadline, is queued. The refused subscribeAsync must leave it
// there, so the purge runs only after the filter check passes.
TEST(SubscribeAsync, ARefusedFilterChangesNothingNotEvenThePurge) {
    auto const queue = makeQueue(0, 1000);
    long const now = orv::zeb::util::currentTimeMillis();
    queue->newData(sample(1), orv::zeb::util::timestampToDouble(now - 5000), 1, now - 5000);
    auto const everything = queue->subscribe(filterOf(), ignoreEvent);
    EXPECT_EQ(refusal([&] { queue->subscribeAsync(filterOf(), ignoreNotice); }), "filter intersection");
    EXPECT_EQ(queue->queue.size(), 1u);
}

// The listener consumes sample 1. After close it receives nothing more, and the second close has
// no effect. Sample 2 then stays queued, and read(0) returns it.
TEST(SubscribeAsync, AClosedListenerLeavesNewEventsToTheReaders) {
    auto const queue = makeQueue();
    int calls = 0;
    auto subscription = queue->subscribeAsync(filterOf(), [&](Subscriber<FloatT>&, DataEvent<FloatT> const&) { ++calls; });
    feed(*queue, 1);
    subscription->close();
    subscription->close();  // again: nothing
    EXPECT_TRUE(queue->predicates.empty());
    feed(*queue, 2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(valuesOf(queue->read(0)), (std::vector<float>{2}));
}

// The callback blocks on its first call, on the producer thread. A close from a third thread must
// wait for it, and after close a new sample reaches no callback.
TEST(SubscribeAsync, ClosingWaitsForARunningCallbackOnAnotherThread) {
    auto const queue = makeQueue();
    std::promise<void> inCallback;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> calls{0};
    auto subscription = queue->subscribeAsync(filterOf(), [&](Subscriber<FloatT>&, DataEvent<FloatT> const&) {
        // Only the first call blocks, so a later delivery would be counted without hanging the
        // test.
        if (calls++ == 0) {
            inCallback.set_value();
            released.wait();
        }
    });
    std::thread producer([&] { feed(*queue, 1); });
    inCallback.get_future().wait();
    auto closing = std::async(std::launch::async, [&] { subscription->close(); });
    // Close not having returned after 100 ms is taken to mean it is waiting on the running
    // callback.
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
    release.set_value();
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    // The producer's feed returns only once the callback ends, so it is joined after the release.
    producer.join();
    feed(*queue, 2);
    EXPECT_EQ(calls.load(), 1);
}

// ---- handles ---------------------------------------------------------------------

TEST(Handle, DestroyingItEndsTheSubscriptionEvenAfterTheSubscriberClosed) {
    // The queue is closed first. Destroying the handles afterwards still removes both
    // registrations.
    auto const queue = makeQueue();
    auto sync = queue->subscribe(filterOf({InstanceEvent::Created}), ignoreEvent);
    auto async = queue->subscribeAsync(filterOf({InstanceEvent::Updated}), ignoreEvent);
    queue->close();
    sync.reset();
    async.reset();
    EXPECT_TRUE(queue->syncSubscriptions.empty());
    EXPECT_TRUE(queue->predicates.empty());
}

// Facade::impl is a shared_ptr to the queue, watched here through a weak_ptr. The subscription
// handle holds its own reference, so the queue outlives the facade. Closing the handle keeps that
// reference; destroying the handle releases the last one.
TEST(Handle, KeepsTheQueueAliveAfterItsSubscriberIsGone) {
    auto facade = std::make_unique<Facade>(QoSList{});
    std::weak_ptr<Queue> const queue = facade->impl;
    facade->newData(sample(1), orv::zeb::util::timestampToDouble(orv::zeb::util::currentTimeMillis()), 1);
    auto handle = facade->subscribeAsync(filterOf({InstanceEvent::Updated}), ignoreNotice);
    facade.reset();
    ASSERT_FALSE(queue.expired());
    handle->close();
    EXPECT_FALSE(queue.expired());  // closing keeps the reference
    handle.reset();
    EXPECT_TRUE(queue.expired());  // the last one goes, with the queued event
}

// During newData the callback turns the Subscriber reference into shared ownership. That pointer
// alone keeps the queue alive after both the handle and the facade are gone.
TEST(Handle, ACallbackCanTakeSharedOwnershipOfTheSubscriberItIsGiven) {
    auto facade = std::make_unique<Facade>(QoSList{});
    std::weak_ptr<Queue> const queue = facade->impl;
    std::shared_ptr<Subscriber<FloatT>> kept;
    auto handle = facade->subscribeAsync(filterOf(), [&](Subscriber<FloatT>& given, DataEvent<FloatT> const&) {
        // dynamic_cast to a reference throws std::bad_cast if the subscriber does not derive from
        // enable_shared_from_this. shared_from_this shares ownership with the queue's existing
        // owners.
        kept = dynamic_cast<std::enable_shared_from_this<Subscriber<FloatT>>&>(given).shared_from_this();
    });
    facade->newData(sample(1), orv::zeb::util::timestampToDouble(orv::zeb::util::currentTimeMillis()), 1);
    handle.reset();
    facade.reset();
    ASSERT_NE(kept, nullptr);
    // queue.lock() succeeds only because kept still owns the object.
    EXPECT_EQ(kept.get(), static_cast<Subscriber<FloatT>*>(queue.lock().get()));
    // The only sample went to the listener, so read on the kept pointer returns nothing.
    EXPECT_TRUE(kept->read(0).empty());
    kept.reset();
    EXPECT_TRUE(queue.expired());
}

// Facade calls leave the caller's listener and notifier intact. loanedRead gives null.
// readDataEvents appends to the caller's vector: two null entries plus the one Created event make
// 3, and it returns 1. Close may be called twice, and a read after close throws.
TEST(Facade, PassesCopiesOfTheCallbacksAndTheResultsUnchanged) {
    Facade facade(QoSList{});
    int calls = 0;
    Queue::EventCallback const listener = [&](Subscriber<FloatT>&, DataEvent<FloatT> const&) { ++calls; };
    Queue::NotifierCallback const notifier = [&](Subscriber<FloatT>&) { ++calls; };
    auto const a = facade.subscribe(filterOf({InstanceEvent::Created}), listener);
    auto const b = facade.subscribeAsync(filterOf({InstanceEvent::Removed}), listener);
    auto const c = facade.subscribeAsync(filterOf({InstanceEvent::Updated}), notifier);
    EXPECT_TRUE(listener);
    EXPECT_TRUE(notifier);
    EXPECT_EQ(facade.loanedRead(), nullptr);
    facade.newData(sample(1), orv::zeb::util::timestampToDouble(orv::zeb::util::currentTimeMillis()), 1);
    Events events(2);
    EXPECT_EQ(facade.readDataEvents(filterOf({InstanceEvent::Created}), events, 0, 0ms), 1u);
    EXPECT_EQ(events.size(), 3u);  // the caller's vector itself
    facade.close();
    facade.close();
    EXPECT_EQ(m2test::messageOf<orv::zeb::IllegalStateException>([&] { facade.read(0); }),
              "Subscriber already closed");
}

}  // namespace
}  // namespace queuetest
