// Callbacks that run with the subscriber's lock held: what they may call on
// their own subscriber, what is refused instead of locking up, and what the
// asynchronous subscriptions do with the exceptions of their callbacks.

#include "support.hpp"

namespace queuetest {
namespace {

using Handle = std::unique_ptr<Subscription>;
/// What a callback does on its first call: with the queue, the subscriber
/// it was given, and a subscription handle.
using Action = std::function<void(Queue&, Subscriber<FloatT>&, Handle&)>;

// A way of getting a callback to run while the subscriber's lock is held, so that each test can
// pair it with what the callback then does.
struct Context {
    std::string name;
    /// Whether the handle given to the action is that of the subscription
    /// whose callback runs.
    bool ownHandle;
    /// Runs a callback that performs `action` once, with the lock held, for
    /// the first of two events; returns how often the callback ran.
    std::function<int(Queue&, Action const&)> run;
};

// gtest calls this to print a parameter in failure messages, so a failing case shows the context's
// name rather than raw bytes.
void PrintTo(Context const& c, std::ostream* os) { *os << c.name; }

auto const createdOrUpdated = std::set<InstanceEvent>{InstanceEvent::Created, InstanceEvent::Updated};

// Each context runs the action only on the callback's first call (calls++ == 0), with two events
// available; the returned count then shows whether the second call still happened after the
// action.
std::vector<Context> contexts() {
    return {
        {"ListenerInTheOffer", true,
         [](Queue& queue, Action const& action) {
             int calls = 0;
             // Declared before the subscription so the by-reference capture lets the callback
             // reach the handle that subscribeAsync returns and assigns here.
             Handle handle;
             handle = queue.subscribeAsync(filterOf(createdOrUpdated),
                                           [&](Subscriber<FloatT>& given, DataEvent<FloatT> const&) {
                                               if (calls++ == 0) action(queue, given, handle);
                                           });
             // Offering these events to the queue is what runs the callback. The first event
             // triggers the action, and the second shows whether callbacks go on afterwards.
             feed(queue, 1);
             feed(queue, 2);
             return calls;
         }},
        {"ListenerInTheFirstScan", false,
         [](Queue& queue, Action const& action) {
             int calls = 0;
             // A synchronous subscription that filters only Removed events. Its handle is the one
             // given to the action, because the handle of the subscription being made cannot exist
             // until subscribeAsync returns.
             Handle other = queue.subscribe(filterOf({InstanceEvent::Removed}),
                                            [](Subscriber<FloatT>&, DataEvent<FloatT> const&) {});
             feed(queue, 1);
             feed(queue, 2);
             // Both events are queued before this call, so the callback runs for them inside
             // subscribeAsync itself, in its first scan.
             Handle const handle = queue.subscribeAsync(filterOf(createdOrUpdated),
                                                        [&](Subscriber<FloatT>& given, DataEvent<FloatT> const&) {
                                                            if (calls++ == 0) action(queue, given, other);
                                                        });
             return calls;
         }},
        {"NotifierInTheOffer", true,
         [](Queue& queue, Action const& action) {
             int calls = 0;
             Handle handle;
             handle = queue.subscribeAsync(filterOf(), Queue::NotifierCallback([&](Subscriber<FloatT>& given) {
                                               if (calls++ == 0) action(queue, given, handle);
                                           }));
             feed(queue, 1);
             feed(queue, 2);
             return calls;
         }},
        {"PollFirstPass", true,
         [](Queue& queue, Action const& action) {
             // The events are fed before the synchronous subscription, so its callback runs only
             // inside the poll below, on this thread.
             int calls = 0;
             feed(queue, 1);
             feed(queue, 2);
             Handle handle;
             handle = queue.subscribe(filterOf(), [&](Subscriber<FloatT>& given, DataEvent<FloatT> const&) {
                 if (calls++ == 0) action(queue, given, handle);
             });
             // A 0ms timeout, so poll handles what is already queued without waiting for more.
             queue.poll(0, 0ms);
             return calls;
         }},
    };
}

// An operation that needs the subscriber's lock, called from inside a callback that already holds
// it.
struct Operation {
    std::string name;
    std::function<void(Queue&, Subscriber<FloatT>&)> call;
};

void PrintTo(Operation const& o, std::ostream* os) { *os << o.name; }

std::vector<Operation> lockingOperations() {
    // Static so that the capture-free lambdas below can use it. It is default-constructed and
    // stays that way.
    static Float key;
    return {
        {"read", [](Queue&, Subscriber<FloatT>& s) { s.read(0); }},
        {"readInstance", [](Queue&, Subscriber<FloatT>& s) { s.readInstance(key); }},
        {"readInstanceInto",
         [](Queue&, Subscriber<FloatT>& s) {
             Float target;
             s.readInstance(key, target);
         }},
        {"loanedRead", [](Queue&, Subscriber<FloatT>& s) { s.loanedRead(); }},
        {"loanedReadInstance", [](Queue&, Subscriber<FloatT>& s) { s.loanedReadInstance(key); }},
        {"readDataEvents",
         [](Queue&, Subscriber<FloatT>& s) {
             Events events;
             // The 10s wait would outlast the 5s limit of finishesWithin if the call were not
             // refused at once; the same holds for poll below.
             s.readDataEvents(filterOf(), events, 1, 10s);
         }},
        {"poll", [](Queue&, Subscriber<FloatT>& s) { s.poll(1, 10s); }},
        {"subscribe",
         [](Queue&, Subscriber<FloatT>& s) {
             s.subscribe(filterOf({InstanceEvent::Removed}), [](Subscriber<FloatT>&, DataEvent<FloatT> const&) {});
         }},
        {"subscribeAsyncListener",
         [](Queue&, Subscriber<FloatT>& s) {
             s.subscribeAsync(filterOf({InstanceEvent::Removed}),
                              [](Subscriber<FloatT>&, DataEvent<FloatT> const&) {});
         }},
        {"subscribeAsyncNotifier",
         [](Queue&, Subscriber<FloatT>& s) {
             s.subscribeAsync(filterOf({InstanceEvent::Removed}), [](Subscriber<FloatT>&) {});
         }},
        {"newData", [](Queue& q, Subscriber<FloatT>&) { feed(q, 9); }},
    };
}

class LockingOperationFromACallback : public ::testing::TestWithParam<std::tuple<Context, Operation>> {};

TEST_P(LockingOperationFromACallback, IsRefusedInsteadOfLockingUp) {
    auto const& [context, operation] = GetParam();
    auto const queue = makeQueue();
    std::string refused;
    int calls = 0;
    // A deadlock fails the test after 5s instead of hanging the whole run.
    finishesWithin(5s, [&] {
        calls = context.run(*queue, [&](Queue& q, Subscriber<FloatT>& given, Handle&) {
            // The subscriber handed to the callback is the queue itself.
            EXPECT_EQ(&given, static_cast<Subscriber<FloatT>*>(&q));
            refused = m2test::messageOf<orv::zeb::IllegalStateException>([&] { operation.call(q, given); });
        });
        // Would block, and so trip the 5s limit, if the refused call had left the lock taken.
        queue->read(0);  // the lock is free again
    });
    EXPECT_EQ(refused, "Subscriber called from a callback that holds its lock");
    // A refused call does not end the subscription: the second event still reaches the callback.
    EXPECT_EQ(calls, 2);
}

INSTANTIATE_TEST_SUITE_P(Queue, LockingOperationFromACallback,
                         ::testing::Combine(::testing::ValuesIn(contexts()), ::testing::ValuesIn(lockingOperations())),
                         [](auto const& info) {
                             // Names such as "ListenerInTheOffer_read", joining the context name
                             // and the operation name.
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

// Ends a subscription from inside a callback, through its handle.
struct HandleAction {
    std::string name;
    std::function<void(Handle&)> act;
};

void PrintTo(HandleAction const& a, std::ostream* os) { *os << a.name; }

class HandleFromACallback : public ::testing::TestWithParam<std::tuple<Context, HandleAction>> {};

TEST_P(HandleFromACallback, EndsTheSubscriptionWithoutBlockingAndNoFurtherCallbackRuns) {
    auto const& [context, handleAction] = GetParam();
    auto const queue = makeQueue();
    std::string outcome = "not called";
    int calls = 0;
    finishesWithin(5s, [&] {
        calls = context.run(*queue, [&](Queue&, Subscriber<FloatT>&, Handle& handle) {
            // Only std::runtime_error is caught here, so any other exception type escapes the
            // callback.
            outcome = m2test::messageOf<std::runtime_error>([&] { handleAction.act(handle); });
        });
    });
    EXPECT_EQ(outcome, "(no exception)");
    // When the handle is the callback's own, ending it stops delivery: calls stays at 1, and the
    // second event, taken by no one, stays queued for readers.
    if (context.ownHandle) {
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(queue->predicates.empty());
        EXPECT_TRUE(queue->syncSubscriptions.empty());
        auto const left = queuedValues(*queue);
        ASSERT_FALSE(left.empty());
        EXPECT_EQ(left.back(), 2);  // left to the readers
    } else {
        // Here the handle belongs to the unrelated Removed subscription, so ending it leaves this
        // callback running for both events.
        EXPECT_EQ(calls, 2);
        EXPECT_TRUE(queue->syncSubscriptions.empty());
    }
    // Cancellations made inside a callback must not stay pending once the run is over.
    EXPECT_TRUE(queue->cancelledSync.empty());
    EXPECT_TRUE(queue->cancelledAsync.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Queue, HandleFromACallback,
    ::testing::Combine(::testing::ValuesIn(contexts()),
                       ::testing::Values(HandleAction{"Close", [](Handle& h) { h->close(); }},
                                         HandleAction{"Destroy", [](Handle& h) { h.reset(); }})),
    [](auto const& info) { return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name; });

class SubscriberFromACallback : public ::testing::TestWithParam<Context> {};

TEST_P(SubscriberFromACallback, MayBeClosedAndMakeDataEntities) {
    auto const queue = makeQueue();
    std::shared_ptr<FloatT> made;
    int calls = 0;
    finishesWithin(5s, [&] {
        calls = GetParam().run(*queue, [&](Queue&, Subscriber<FloatT>& given, Handle&) {
            // Making data entities and closing are allowed with the lock held, unlike the
            // operations listed above.
            made = given.createDataEntity();
            given.close();
        });
    });
    EXPECT_NE(made, nullptr);
    // The call that closed ran to its end; no call starts after the close.
    EXPECT_EQ(calls, 1);
    // After the close, any lock-taking call throws instead of running.
    EXPECT_EQ(m2test::messageOf<orv::zeb::IllegalStateException>([&] { queue->read(0); }),
              "Subscriber already closed");
}

INSTANTIATE_TEST_SUITE_P(Queue, SubscriberFromACallback, ::testing::ValuesIn(contexts()),
                         [](auto const& info) { return info.param.name; });

// ---- exceptions of asynchronous callbacks ------------------------------------

struct Thrower {
    std::string name;
    std::function<void()> raise;  // empty: the callback itself is empty
    // The exact cerr text expected when a notifier's callback throws; listenerLine is the same for
    // a listener.
    std::string notifierLine;
    std::string listenerLine;
};

void PrintTo(Thrower const& t, std::ostream* os) { *os << t.name; }

// The message expected when an empty callback is invoked, taken from the library's own
// std::bad_function_call text.
std::string const badCall = std::bad_function_call().what();

class CallbackException : public ::testing::TestWithParam<Thrower> {};

TEST_P(CallbackException, OfANotifierIsWrittenAndTheEventStaysQueued) {
    Thrower const& thrower = GetParam();
    auto const queue = makeQueue();
    int calls = 0;
    // Left empty when raise is null, so subscribeAsync is given an empty std::function.
    Queue::NotifierCallback callback;
    if (thrower.raise)
        callback = [&](Subscriber<FloatT>&) {
            ++calls;
            thrower.raise();
        };
    auto const subscription = queue->subscribeAsync(filterOf(), callback);
    // Captures only after subscribing, so just the output of the two feeds is compared.
    CerrCapture cerr;
    EXPECT_NO_THROW(feed(*queue, 1));
    EXPECT_NO_THROW(feed(*queue, 2));
    // One line per event: the exception is caught and written each time, and the notifier stays
    // subscribed.
    EXPECT_EQ(cerr.str(), thrower.notifierLine + thrower.notifierLine);
    // A notifier takes no events, so both stay queued even though its callback threw.
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{1, 2}));
    EXPECT_EQ(calls, thrower.raise ? 2 : 0);
}

TEST_P(CallbackException, OfANotifierInTheFirstScanIsWrittenAndTheSubscriptionMade) {
    Thrower const& thrower = GetParam();
    auto const queue = makeQueue();
    feed(*queue, 1);
    Queue::NotifierCallback callback;
    if (thrower.raise) callback = [&](Subscriber<FloatT>&) { thrower.raise(); };
    CerrCapture cerr;
    Handle subscription;
    // The one queued event runs the notifier inside subscribeAsync. Its exception is written there
    // and does not stop the subscription from being made (predicates size 1).
    EXPECT_NO_THROW(subscription = queue->subscribeAsync(filterOf(), callback));
    EXPECT_EQ(cerr.str(), thrower.notifierLine);
    EXPECT_EQ(queue->predicates.size(), 1u);
    EXPECT_EQ(queuedValues(*queue), (std::vector<float>{1}));
}

TEST_P(CallbackException, OfAListenerIsWrittenAndTheEventTaken) {
    Thrower const& thrower = GetParam();
    auto const queue = makeQueue();
    feed(*queue, 1);
    Queue::EventCallback callback;
    if (thrower.raise) callback = [&](Subscriber<FloatT>&, DataEvent<FloatT> const&) { thrower.raise(); };
    CerrCapture cerr;
    auto const subscription = queue->subscribeAsync(filterOf(), callback);  // the queued one
    EXPECT_NO_THROW(feed(*queue, 2));                                         // a new one
    EXPECT_EQ(cerr.str(), thrower.listenerLine + thrower.listenerLine);
    // A listener takes its event even when its callback throws, so neither the queued event nor
    // the new one is left in the queue.
    EXPECT_TRUE(queue->queue.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Queue, CallbackException,
    ::testing::Values(Thrower{"RuntimeError", [] { throw std::runtime_error("boom"); },
                              "Exception occurred in notifier: boom\n", "Exception occured in listener: boom\n"},
                      Thrower{"ZebException", [] { throw orv::zeb::IllegalStateException("closed"); },
                              "Exception occurred in notifier: closed\n", "Exception occured in listener: closed\n"},
                      Thrower{"LogicError", [] { throw std::logic_error("bad order"); },
                              "Exception occurred in notifier: bad order\n",
                              "Exception occured in listener: bad order\n"},
                      Thrower{"Int", [] { throw 42; }, "Exception occurred in notifier \n",
                              "Exception occurred in listener \n"},
                      Thrower{"EmptyCallback", nullptr, "Exception occurred in notifier: " + badCall + "\n",
                              "Exception occured in listener: " + badCall + "\n"}),
    [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace queuetest
