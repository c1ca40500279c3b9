// The intake of a queued subscriber: which event each sample or loss
// becomes, what Latency and Deadline drop, the QoS it reads, and the data
// events and instance queues of a keyed structure.

#include "support.hpp"

namespace queuetest {
namespace {

// Fixed rather than read from the clock so each case's ages are exact: good(R - 101) is exactly
// 101 ms old.
constexpr long R = 1'700'000'000'000;  // a reception time, ms since the epoch

// Source times reach the queue in seconds, e.g. at(R - 100) is 1699999999.9.
double at(long ms) { return orv::zeb::util::timestampToDouble(ms); }

// One call to newData: whether a sample is passed, its source time, the validity flag and the
// reception time in ms.
struct Step {
    // False with valid 1 is a reading without a sample. It is queued as Alive and Created with no
    // data and is never aged. It doesn't count as a sample, so the next sample is Created again.
    bool data;
    // A source of 0 counts as no sample: a loss after it queues nothing and the next sample is
    // Created again.
    double source;  // seconds since the epoch
    // 1 valid, 0 not valid. A not-valid step with a sample is aged like any other: with latency
    // 100, bad(R - 101) is dropped, yet it still counts, so the loss after it is queued.
    long valid;
    // Defaults to R; of the helpers, only good() sets another reception time.
    long now = R;
};

// What one queued event must report; source is compared exactly, so it must be built with at()
// like the step.
struct Expected {
    bool data;
    bool validData;
    InstanceState state;
    InstanceEvent event;
    double source;
};

struct IntakeCase {
    std::string name;
    // 0 means no latency check. A negative value requires the source to be that far ahead of
    // reception: with -5, R + 4 is dropped and R + 5 passes.
    long latencyMs;
    // 0 means no deadline check. A source later than reception is never dropped, and a source of
    // -1e300, whose age cannot fit in a long, is dropped rather than wrapped.
    long deadlineMs;
    std::vector<Step> steps;
    std::vector<Expected> events;
};

// Prints only the name, which the instantiation's lambda also uses as the test-name suffix.
void PrintTo(IntakeCase const& c, std::ostream* os) { *os << c.name; }

constexpr auto Alive = InstanceState::Alive;
constexpr auto NotAlive = InstanceState::NotAlive;
constexpr auto Created = InstanceEvent::Created;
constexpr auto Updated = InstanceEvent::Updated;
constexpr auto Removed = InstanceEvent::Removed;

Step good(long sourceMs, long now = R) { return {true, at(sourceMs), 1, now}; }
Step bad(long sourceMs) { return {true, at(sourceMs), 0}; }
Step unconverted(long sourceMs) { return {false, at(sourceMs), 1}; }
Step loss() { return {false, 0.0, 0}; }

Expected sampleEvent(InstanceEvent event, long sourceMs) { return {true, true, Alive, event, at(sourceMs)}; }
Expected lossEvent() { return {false, false, NotAlive, Removed, 0.0}; }

class Intake : public ::testing::TestWithParam<IntakeCase> {};

// Feeds the steps in order into one fresh queue, then compares it event by event; the size is
// asserted first so indexing events stays in range.
TEST_P(Intake, QueuesTheEventsTheSamplesAndLossesMake) {
    IntakeCase const& c = GetParam();
    auto const queue = makeQueue(c.latencyMs, c.deadlineMs);
    for (Step const& step : c.steps)
        queue->newData(step.data ? sample(1) : nullptr, step.source, step.valid, step.now);

    ASSERT_EQ(queue->queue.size(), c.events.size());
    std::size_t i = 0;
    for (auto const& event : queue->queue) {
        Expected const& expected = c.events[i++];
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(event->getData() != nullptr, expected.data);
        EXPECT_EQ(event->hasValidData(), expected.validData);
        EXPECT_EQ(event->getInstanceState(), expected.state);
        EXPECT_EQ(event->getInstanceEvent(), expected.event);
        // Exact double equality holds because both sides come from at() with the same millisecond
        // count.
        EXPECT_EQ(event->getSourceTimestamp(), expected.source);
    }
}

// The first sample after nothing or after a loss is Created and later ones Updated. A loss is
// Removed once, and only after a sample. A not-valid sample is queued with its data but as not
// valid, NotAlive and Removed. With a limit of 100, a source 100 ms old passes and one 101 ms old
// is dropped. The dropped sample still counts as the last one, so the next sample is Updated and a
// following loss is queued.
INSTANTIATE_TEST_SUITE_P(
    Queue, Intake,
    ::testing::Values(
        IntakeCase{"CreatedUpdatedLostCreated",
                   0,
                   0,
                   {good(R - 3), good(R - 2), loss(), good(R - 1)},
                   {sampleEvent(Created, R - 3), sampleEvent(Updated, R - 2), lossEvent(),
                    sampleEvent(Created, R - 1)}},
        IntakeCase{"SecondLossInARowQueuesNothing", 0, 0, {good(R), loss(), loss()},
                   {sampleEvent(Created, R), lossEvent()}},
        IntakeCase{"LossBeforeAnySampleQueuesNothing", 0, 0, {loss(), good(R)}, {sampleEvent(Created, R)}},
        IntakeCase{"ValidWithoutSampleIsNotAgedAndLeavesTheLastSampleTime",
                   100,
                   0,
                   {unconverted(R - 100'000), good(R)},
                   {{false, false, Alive, Created, at(R - 100'000)}, sampleEvent(Created, R)}},
        IntakeCase{"NotValidWithSampleKeepsTheSampleAsNotValidData",
                   0,
                   0,
                   {bad(R - 1), good(R)},
                   {{true, false, NotAlive, Removed, at(R - 1)}, sampleEvent(Updated, R)}},
        IntakeCase{"NotValidWithSampleIsAgedLikeAnyOther", 100, 0, {bad(R - 101), loss()}, {lossEvent()}},
        IntakeCase{"LatencyAtTheLimitPasses", 100, 0, {good(R - 100)}, {sampleEvent(Created, R - 100)}},
        IntakeCase{"LatencyOneMillisecondBeyondDropsButCountsAsLastSample",
                   100,
                   0,
                   {good(R - 101), good(R)},
                   {sampleEvent(Updated, R)}},
        IntakeCase{"DeadlineAtTheLimitPasses", 0, 100, {good(R - 100)}, {sampleEvent(Created, R - 100)}},
        IntakeCase{"DeadlineOneMillisecondBeyondDropsButCountsAsLastSample",
                   0,
                   100,
                   {good(R - 101), good(R)},
                   {sampleEvent(Updated, R)}},
        IntakeCase{"LossAfterOnlyDroppedSamplesIsQueued", 100, 100, {good(R - 5000), loss()}, {lossEvent()}},
        IntakeCase{"SourceTimeZeroCountsAsNoSample",
                   0,
                   0,
                   {good(0), loss(), good(0)},
                   {sampleEvent(Created, 0), sampleEvent(Created, 0)}},
        IntakeCase{"WithoutLimitsNoSampleIsTooOld", 0, 0, {good(1000)}, {sampleEvent(Created, 1000)}},
        IntakeCase{"ALaterSourceTimeIsNeverDropped", 100, 100, {good(R + 5000)}, {sampleEvent(Created, R + 5000)}},
        IntakeCase{"ANegativeLatencyWantsASourceThatMuchLater",
                   -5,
                   0,
                   {good(R + 4), good(R + 5)},
                   {sampleEvent(Updated, R + 5)}},
        IntakeCase{"AnOutOfRangeSourceTimeIsDroppedNotOverflowed", 100, 0, {{true, -1e300, 1}}, {}}),
    [](auto const& info) { return info.param.name; });

// A QoS list for the queue's constructor and the latency and deadline it must take from it, 0
// meaning not set.
struct QoSCase {
    std::string name;
    QoSList qos;
    long latencyMs;
    long deadlineMs;
};

void PrintTo(QoSCase const& c, std::ostream* os) { *os << c.name; }

class QoSOfTheQueue : public ::testing::TestWithParam<QoSCase> {};

// The queue is built straight from the list: the later entry of each kind wins, an entry of the
// other kind doesn't reset it, and null or plain QoS entries are skipped.
TEST_P(QoSOfTheQueue, TakesTheLastLatencyAndDeadline) {
    Queue const queue(GetParam().qos);
    EXPECT_EQ(queue.latencyMs, GetParam().latencyMs);
    EXPECT_EQ(queue.deadlineMs, GetParam().deadlineMs);
}

// Wrap the middleware's Latency and Deadline in the base pointer type that a QoSList holds.
std::shared_ptr<qos::QoS> latency(long ms) { return std::make_shared<qos::Latency>(std::chrono::milliseconds(ms)); }
std::shared_ptr<qos::QoS> deadline(long ms) { return std::make_shared<qos::Deadline>(std::chrono::milliseconds(ms)); }

INSTANTIATE_TEST_SUITE_P(
    Queue, QoSOfTheQueue,
    ::testing::Values(QoSCase{"None", {}, 0, 0}, QoSCase{"LaterLatencyWins", {latency(100), latency(50)}, 50, 0},
                      QoSCase{"LatencyThenDeadline", {latency(7), deadline(9)}, 7, 9},
                      QoSCase{"DeadlineThenLatency", {deadline(9), latency(7)}, 7, 9},
                      QoSCase{"EmptyAndForeignEntriesAreSkipped",
                              {nullptr, std::make_shared<qos::QoS>(), latency(3)},
                              3,
                              0}),
    [](auto const& info) { return info.param.name; });

// Both limits default to 2147483647. With maxQueueSize lowered to 2, the third sample is dropped
// and the first two stay, so a full queue keeps its old events.
TEST(Queue, LimitsAreTheLargestInt32AndAFullQueueDropsTheNewEvent) {
    auto const queue = makeQueue();
    EXPECT_EQ(queue->maxQueueSize, 2147483647u);
    EXPECT_EQ(queue->instanceQueueDepth, 2147483647);
    // The limit test itself, with a limit small enough to reach.
    queue->maxQueueSize = 2;
    for (float v : {1.f, 2.f, 3.f}) feed(*queue, v);
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{1, 2}));
}

// Facade stamps the reception time from the clock, so ages are relative to now. With a 60 s
// latency, a sample 120 s old is dropped and a current one kept. A reading without data, 600 s
// old, is still queued as Alive because such readings are never aged.
TEST(Queue, FacadeStampsTheReceptionTimeAndPassesAnEmptySampleOn) {
    QoSList const qos{latency(60'000)};
    Facade facade(qos);
    long const now = orv::zeb::util::currentTimeMillis();
    facade.newData(sample(1), at(now - 120'000), 1);  // two minutes old: too late
    facade.newData(sample(2), at(now), 1);
    facade.newData(nullptr, at(now - 600'000), 1);  // not converted: not aged
    auto const& events = facade.impl->queue;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(valueOf(*events.front()->getData()), 2);
    EXPECT_EQ(events.back()->getData(), nullptr);
    EXPECT_EQ(events.back()->getInstanceState(), Alive);
}

// Closing makes read throw IllegalStateException, but newData keeps queueing.
TEST(Queue, AClosedQueueStillTakesSamples) {
    auto const queue = makeQueue();
    queue->close();
    feed(*queue, 1);
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{1}));
    EXPECT_EQ(m2test::messageOf<orv::zeb::IllegalStateException>([&] { queue->read(0); }),
              "Subscriber already closed");
}

// obtainImpl refuses another implementation of the same structure with IllegalStateException; for
// its own class it returns the very object, compared by address.
TEST(Queue, ObtainImplRefusesAnotherImplementationOfTheStructure) {
    ForeignFloat const foreign;
    EXPECT_EQ(m2test::messageOf<orv::zeb::IllegalStateException>(
                  [&] { orv::zeb::ps::queue::detail::obtainImpl<FloatT, Float>(foreign); }),
              "data type for instance or value is incorrect. Not a Zeb supported type");
    Float const own;
    EXPECT_EQ((&orv::zeb::ps::queue::detail::obtainImpl<FloatT, Float>(own)), &own);
}

// ---- a keyed structure ----------------------------------------------------

std::shared_ptr<KeyedQueue> makeKeyedQueue(long latencyMs = 0) {
    // A latency of 0 adds no entry, leaving the queue without a limit.
    QoSList list;
    if (latencyMs != 0) list.push_back(latency(latencyMs));
    return std::make_shared<KeyedQueue>(list);
}

// Lists each queued event's key and instance event in queue order; getData() is dereferenced, so
// every queued event here must carry data.
std::vector<std::pair<int, InstanceEvent>> keysAndEvents(KeyedQueue const& queue) {
    std::vector<std::pair<int, InstanceEvent>> result;
    for (auto const& event : queue.queue) result.emplace_back(event->getData()->key(), event->getInstanceEvent());
    return result;
}

// Each key runs its own cycle: a not-valid sample removes key 1 and the next valid one creates it
// again, while key 2 is untouched. Afterwards every event reports Alive, because a queued event
// reports its instance's current state rather than the state it was queued with.
TEST(KeyedIntake, EachInstanceHasItsOwnCycle) {
    auto const queue = makeKeyedQueue();
    queue->newData(keyed(1, 10), at(R), 1, R);
    queue->newData(keyed(2, 20), at(R), 1, R);
    queue->newData(keyed(1, 11), at(R), 1, R);
    queue->newData(keyed(1, 12), at(R), 0, R);  // not valid: Removed, alive cleared
    queue->newData(keyed(1, 13), at(R), 1, R);  // back: Created again
    EXPECT_EQ(keysAndEvents(*queue),
              (std::vector<std::pair<int, InstanceEvent>>{
                  {1, Created}, {2, Created}, {1, Updated}, {1, Removed}, {1, Created}}));
    ASSERT_EQ(queue->instances.size(), 2u);
    for (auto const& event : queue->queue) EXPECT_EQ(event->getInstanceState(), Alive);  // the instances' state now
}

// A loss removes every instance. After the two Created events comes one Removed event per key,
// each carrying a key-only copy (value 0), no valid data, source 0 and a live link to its instance
// queue. All four events then report NotAlive, and key 1's next sample is Created again.
TEST(KeyedIntake, ALossRemovesEveryInstanceWithAKeyOnlyCopy) {
    auto const queue = makeKeyedQueue();
    queue->newData(keyed(1, 10), at(R), 1, R);
    queue->newData(keyed(2, 20), at(R), 1, R);
    queue->newData(nullptr, 0.0, 0, R);
    ASSERT_EQ(queue->queue.size(), 4u);
    std::set<int> removedKeys;
    // Skips the two Created events; the order of the two Removed events isn't relied on, hence the
    // set.
    for (auto it = std::next(queue->queue.begin(), 2); it != queue->queue.end(); ++it) {
        auto const& event = **it;
        EXPECT_EQ(event.getInstanceEvent(), Removed);
        EXPECT_FALSE(event.hasValidData());
        EXPECT_EQ(event.getData()->value(), 0);  // the key only
        EXPECT_EQ(event.getSourceTimestamp(), 0.0);
        EXPECT_FALSE(event.instanceQueue.expired());
        removedKeys.insert(event.getData()->key());
    }
    EXPECT_EQ(removedKeys, (std::set<int>{1, 2}));
    for (auto const& event : queue->queue) EXPECT_EQ(event->getInstanceState(), NotAlive);
    queue->newData(keyed(1, 14), at(R), 1, R);
    EXPECT_EQ(queue->queue.back()->getInstanceEvent(), Created);
}

// With latency 100, a sample 500 ms old stays out of the queue yet still creates instance 5, so
// its next sample is Updated, not Created.
TEST(KeyedIntake, ADroppedSampleStillMakesItsInstance) {
    auto const queue = makeKeyedQueue(100);
    queue->newData(keyed(5, 1), at(R - 500), 1, R);
    EXPECT_TRUE(queue->queue.empty());
    EXPECT_EQ(queue->instances.size(), 1u);
    queue->newData(keyed(5, 2), at(R), 1, R);
    EXPECT_EQ(keysAndEvents(*queue), (std::vector<std::pair<int, InstanceEvent>>{{5, Updated}}));
}

// A keyed sample of another class is refused with obtainImpl's message. The good sample after it
// still queues, which shows the refusal left the queue's lock released.
TEST(KeyedIntake, ASampleOfAForeignClassIsRefusedAndTheLockReleased) {
    auto const queue = makeKeyedQueue();
    EXPECT_EQ(m2test::messageOf<orv::zeb::IllegalStateException>(
                  [&] { queue->newData(std::make_unique<ForeignKeyed>(), at(R), 1, R); }),
              "data type for instance or value is incorrect. Not a Zeb supported type");
    queue->newData(keyed(1, 1), at(R), 1, R);
    EXPECT_EQ(queue->queue.size(), 1u);
}

// With instanceQueueDepth 1, each key holds one queued event: key 1's second sample is dropped
// while key 2's first still goes in.
TEST(KeyedIntake, AFullInstanceDropsItsNewEvent) {
    auto const queue = makeKeyedQueue();
    queue->instanceQueueDepth = 1;
    queue->newData(keyed(1, 1), at(R), 1, R);
    queue->newData(keyed(1, 2), at(R), 1, R);
    queue->newData(keyed(2, 3), at(R), 1, R);
    EXPECT_EQ(keysAndEvents(*queue), (std::vector<std::pair<int, InstanceEvent>>{{1, Created}, {2, Created}}));
}

// ---- data events of a keyed structure --------------------------------------

using KeyedEvent = orv::zeb::ps::queue::DataEventImpl<Keyed, KeyedImpl>;

// A read event is unlinked from both queues, with null positions, but keeps following its live
// instance: NotAlive after a loss, Alive after the next sample. Once readInstance finds the
// instance empty and erases it, the event keeps the state stored when it left.
TEST(KeyedDataEvent, FollowsItsInstanceThenKeepsTheStateItLeftWith) {
    auto const queue = makeKeyedQueue();
    queue->newData(keyed(1, 10), at(R), 1, R);
    std::shared_ptr<KeyedEvent> const event = queue->queue.front();
    ASSERT_EQ(queue->read(0).size(), 1u);  // taken out while the instance lives
    EXPECT_EQ(event->queuePosition, nullptr);
    EXPECT_EQ(event->instancePosition, nullptr);
    EXPECT_EQ(event->getInstanceState(), Alive);
    queue->newData(nullptr, 0.0, 0, R);  // the instance loses its data
    EXPECT_EQ(event->getInstanceState(), NotAlive);
    queue->newData(keyed(1, 11), at(R), 1, R);
    EXPECT_EQ(event->getInstanceState(), Alive);

    queue->read(0);
    // Null because the instance has no queued events left; the instance is erased on the way.
    ASSERT_EQ(queue->readInstance(KeyedImpl(1)), nullptr);  // erases the emptied instance
    EXPECT_TRUE(queue->instances.empty());
    EXPECT_EQ(event->getInstanceState(), Alive);  // the state stored when it left
}

// An event made by hand and pointed at an instance only through the weak instanceQueue. It reports
// the instance's state while that lives and NotAlive once the link expires.
// removeFromInstanceQueue changes nothing in either case, since the event was never linked.
TEST(KeyedDataEvent, AnEventNeverLinkedReportsNotAliveOnceItsInstanceIsGone) {
    auto instance = std::make_shared<orv::zeb::ps::queue::InstanceQueue<Keyed, KeyedImpl>>(5, 1, keyed(1, 0));
    auto const event = std::make_shared<KeyedEvent>(1.0, std::shared_ptr<Keyed>(keyed(1, 1)), true, nullptr, Created);
    event->instanceQueue = instance;
    EXPECT_EQ(event->getInstanceState(), Alive);
    event->removeFromInstanceQueue();  // not linked: nothing to do
    // The event was made with no state of its own, and unlinking gives it none.
    EXPECT_EQ(event->instanceState, nullptr);
    EXPECT_TRUE(instance->events.empty());
    instance.reset();
    EXPECT_EQ(event->getInstanceState(), NotAlive);
    event->removeFromInstanceQueue();  // instance gone: nothing changes
    EXPECT_EQ(event->getInstanceState(), NotAlive);
}

// Without keys, an event reports only what it was made with. Valid data needs both a sample and
// the valid flag. The state is the stored InstanceState, or NotAlive when none was given.
// removeFromInstanceQueue leaves all of it unchanged.
TEST(DataEvent, AKeylessEventKeepsWhatItWasMadeWith) {
    using Event = orv::zeb::ps::queue::DataEventImpl<FloatT, Float>;
    std::shared_ptr<FloatT> const data(sample(3));
    Event valid(2.5, data, true, std::make_unique<InstanceState>(Alive), Updated);
    Event noSample(2.5, nullptr, true, std::make_unique<InstanceState>(Alive), Created);
    Event notValid(2.5, data, false, std::make_unique<InstanceState>(NotAlive), Removed);
    Event noState(0.0, nullptr, false, nullptr, Removed);
    EXPECT_TRUE(valid.hasValidData());
    EXPECT_FALSE(noSample.hasValidData());
    EXPECT_EQ(noSample.getInstanceState(), Alive);
    EXPECT_FALSE(notValid.hasValidData());
    EXPECT_EQ(notValid.getData(), data);
    EXPECT_EQ(noState.getInstanceState(), NotAlive);
    valid.removeFromInstanceQueue();
    EXPECT_EQ(valid.getInstanceState(), Alive);
    EXPECT_EQ(valid.getInstanceEvent(), Updated);
    EXPECT_EQ(valid.getSourceTimestamp(), 2.5);
    EXPECT_EQ(valid.getData(), data);
}

}  // namespace
}  // namespace queuetest
