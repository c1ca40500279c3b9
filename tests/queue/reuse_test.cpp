// The queue makes new events of the ones it took out: what that must never
// show. An event or sample handed out stays as it was while the queue goes
// on, a reused event reports what its new sample is and nothing of its
// last, and handed-out events outlive their queue.

#include "support.hpp"

#include <functional>

namespace queuetest {
namespace {

/// What an event reported when it was handed out.
struct Seen {
    bool valid;
    float value;  // NaN: no sample
    InstanceState state;
    InstanceEvent event;
    double sourceTimestamp;

    static Seen of(DataEvent<FloatT> const& e) {
        return {e.hasValidData(), e.getData() ? valueOf(*e.getData()) : std::numeric_limits<float>::quiet_NaN(),
                e.getInstanceState(), e.getInstanceEvent(), e.getSourceTimestamp()};
    }
    bool operator==(Seen const& o) const {
        bool const sameValue = (std::isnan(value) && std::isnan(o.value)) || value == o.value;
        return valid == o.valid && sameValue && state == o.state && event == o.event &&
               sourceTimestamp == o.sourceTimestamp;
    }
};

void PrintTo(Seen const& s, std::ostream* os) {
    *os << "{valid " << s.valid << ", value " << s.value << ", state " << static_cast<int>(s.state) << ", event "
        << static_cast<int>(s.event) << ", time " << s.sourceTimestamp << "}";
}

/// Samples, values that did not convert and losses, over and over, each
/// batch taken out by read(0), so that the queue reuses its events.
void churn(Queue& queue, int rounds) {
    long const now = orv::zeb::util::currentTimeMillis();
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < 20; ++i) queue.newData(sample(1000.0f + i), 7.0 + i, 1, now);
        queue.newData(nullptr, 3.0, 1, now);
        queue.newData(nullptr, 0.0, 0, now);
        queue.read(0);
    }
}

TEST(Reuse, EventsHandedOutByReadDataEventsStayAsTheyWere) {
    auto const queue = makeQueue();
    churn(*queue, 3);  // events to reuse
    long const now = orv::zeb::util::currentTimeMillis();
    queue->newData(sample(1), 1.5, 1, now);
    queue->newData(nullptr, 2.5, 1, now);
    queue->newData(nullptr, 0.0, 0, now);
    queue->newData(sample(2), 3.5, 1, now);
    Events events;
    ASSERT_EQ(queue->readDataEvents(filterOf(), events, 0, 0ms), 4u);
    std::vector<Seen> before;
    for (auto const& e : events) before.push_back(Seen::of(*e));
    churn(*queue, 5);
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(Seen::of(*events[i]), before[i]) << "event " << i;
}

TEST(Reuse, SamplesHandedOutByReadStayTheirs) {
    auto const queue = makeQueue();
    churn(*queue, 3);
    feed(*queue, 1);
    feed(*queue, 2);
    auto const samples = queue->read(0);
    ASSERT_EQ(samples.size(), 2u);
    FloatT const* const first = samples[0].get();
    churn(*queue, 5);
    EXPECT_EQ(samples[0].get(), first);
    EXPECT_EQ(valuesOf(samples), (std::vector<float>{1, 2}));
    EXPECT_EQ(samples[0].use_count(), 1);  // the queue kept no share of it
}

// An event somebody holds while read takes it out is not reused: it keeps
// its sample, and its queue position is cleared as for any event that
// leaves.
TEST(Reuse, AnEventHeldElsewhereIsNeverMadeIntoANewOne) {
    auto const queue = makeQueue();
    churn(*queue, 2);
    long const now = orv::zeb::util::currentTimeMillis();
    queue->newData(sample(5), 4.5, 1, now);
    std::shared_ptr<Queue::Event> const held = queue->queue.front();
    Seen const before = Seen::of(*held);
    auto const samples = queue->read(0);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0], held->getData());  // shared, not moved out
    EXPECT_EQ(held->queuePosition, nullptr);
    churn(*queue, 5);
    EXPECT_EQ(Seen::of(*held), before);
}

// A reused event reports what it was made with now: each kind of event in
// turn takes the place of another kind.
TEST(Reuse, AReusedEventReportsOnlyItsNewValues) {
    auto const queue = makeQueue();
    long const now = orv::zeb::util::currentTimeMillis();
    struct Step {
        std::function<void()> hand;
        Seen expected;
    };
    float const none = std::numeric_limits<float>::quiet_NaN();
    // The last step, a loss, makes the next round's first sample Created.
    std::vector<Step> const steps = {
        {[&] { queue->newData(sample(1), 1.0, 1, now); }, {true, 1, InstanceState::Alive, InstanceEvent::Created, 1.0}},
        {[&] { queue->newData(nullptr, 2.0, 1, now); }, {false, none, InstanceState::Alive, InstanceEvent::Updated, 2.0}},
        {[&] { queue->newData(sample(3), 3.0, 0, now); },
         {false, 3, InstanceState::NotAlive, InstanceEvent::Removed, 3.0}},
        {[&] { queue->newData(sample(4), 4.0, 1, now); }, {true, 4, InstanceState::Alive, InstanceEvent::Updated, 4.0}},
        {[&] { queue->newData(nullptr, 0.0, 0, now); },
         {false, none, InstanceState::NotAlive, InstanceEvent::Removed, 0.0}},
    };
    for (int round = 0; round < 3; ++round) {
        for (auto const& step : steps) {
            step.hand();
            ASSERT_EQ(queue->queue.size(), 1u);
            EXPECT_EQ(Seen::of(*queue->queue.front()), step.expected) << "round " << round;
            EXPECT_EQ(*queue->queue.front()->queuePosition, queue->queue.begin());
            queue->read(0);
        }
    }
}

// Handed-out events, and samples, live on after their queue, on another
// thread too.
TEST(Reuse, HandedOutEventsOutliveTheirQueue) {
    auto queue = makeQueue();
    churn(*queue, 2);
    for (int i = 0; i < 1000; ++i) feed(*queue, static_cast<float>(i));
    Events events;
    ASSERT_EQ(queue->readDataEvents(filterOf(), events, 0, 0ms), 1000u);
    queue.reset();
    std::thread([events = std::move(events)]() mutable {
        float sum = 0;
        for (auto const& e : events) sum += valueOf(*e->getData());
        EXPECT_EQ(sum, 999.0f * 1000.0f / 2.0f);
        events.clear();
    }).join();
}

// A listener that keeps nothing lets the queue reuse the event it was
// given; one whose callbacks take the samples along keeps them intact.
TEST(Reuse, SamplesKeptByAListenerStayTheirs) {
    auto const queue = makeQueue();
    std::vector<std::shared_ptr<FloatT>> kept;
    auto const listener =
        queue->subscribeAsync(filterOf(), [&](Subscriber<FloatT>&, DataEvent<FloatT> const& e) {
            if (e.getData()) kept.push_back(e.getData());
        });
    for (int i = 0; i < 100; ++i) feed(*queue, static_cast<float>(i));
    ASSERT_EQ(kept.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(valueOf(*kept[i]), static_cast<float>(i));
    EXPECT_TRUE(queue->queue.empty());
}

}  // namespace
}  // namespace queuetest
