"""Subscribers from Python against the package server: reads, polls, data
events, filters, loans, most-recent values, subscriptions with Python
callbacks, and the interpreter lock around all of them. Values are changed
from the server side by publishing through a publisher of the same node."""

import datetime
import gc
import importlib
import pathlib
import re
import textwrap
import threading
import time

import pytest

from conftest import run_python

Tavrin = pytest.importorskip("Tavrin")
M = Tavrin.M2Types
if not hasattr(M.M2FloatValue0, "staticGetSubscriber"):
    pytest.skip("the data classes have no factory methods yet", allow_module_level=True)

WAIT = 10.0  # bound of every wait for data from the server
# Monitored items sample, and pollers read, at this period: fast enough for
# values published PAUSE apart to arrive one by one.
PERIOD = {"opc.ps.pollingPeriodMs": "10"}
PAUSE = 0.1


def python_class(qualified):
    module, _, name = qualified.rpartition(".")
    return getattr(importlib.import_module(module), name)


def factory_types():
    """The factory and QoS list classes, as the factory method's signature names them."""
    doc = M.M2FloatValue0.staticGetSubscriber.__doc__
    match = re.search(r"\(arg0: ([\w.]+), arg1: str, arg2: ([\w.]+), arg3:", doc)
    return python_class(match.group(1)), python_class(match.group(2))


def enum_value(kind, number):
    for value in getattr(kind, "__members__", {}).values():
        if int(value) == number:
            return value
    return kind(number)


def wait_until(predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class Topic:
    """One structure's node on a server: subscribers of it, and a publisher
    that changes its value."""

    def __init__(self, endpoint, name="M2FloatValue0"):
        self.cls = getattr(M, name)
        self.uri = f"{endpoint}#ns=1;s={name}"
        Factory, self.QoSList = factory_types()
        self.factory = Factory()
        self.publisher = self.cls.staticGetPublisher(self.factory, self.uri, self.QoSList(), {})
        self.maker = self.subscriber()

    def subscriber(self, **properties):
        return self.cls.staticGetSubscriber(self.factory, self.uri, self.QoSList(), {**PERIOD, **properties})

    def mrv(self):
        return self.cls.staticGetMrvSubscriber(self.factory, self.uri, self.QoSList(), dict(PERIOD))

    def filter(self):
        return self.cls.staticGetDataEventFilter()

    def publish(self, value):
        sample = self.maker.createDataEntity()
        sample.setValue0(value)
        self.publisher.publish(sample, datetime.timedelta(seconds=5))


class Counter:
    """A notifier that counts: tells how many events reached a subscriber
    without taking them."""

    def __init__(self, topic, subscriber):
        self.count = 0
        self.handle = topic.cls.staticSubscribeAsyncNotifier(subscriber, topic.filter(), self)

    def __call__(self, subscriber):
        self.count += 1

    def wait(self, n):
        return wait_until(lambda: self.count >= n)

    def close(self):
        """Notifiers come first among a subscriber's consumers and keep what
        they match queued: listeners and waiting calls see new events only
        once the counter is gone."""
        self.handle.close()


def settled(topic, **properties):
    """A subscriber that has received the node's current value, with its
    queue emptied again, and a counter of what arrives after."""
    subscriber = topic.subscriber(**properties)
    counter = Counter(topic, subscriber)
    assert counter.wait(1), "no initial value"
    subscriber.readDataEvents(topic.filter(), 0, 0.0)
    counter.count = 0
    return subscriber, counter


def published(topic, counter, values):
    for value in values:
        topic.publish(value)
        time.sleep(PAUSE)
    if counter is not None:
        assert counter.wait(len(values)), f"{counter.count} of {len(values)} arrived"


@pytest.fixture
def topic(server):
    return Topic(server.endpoint)


# ---- reads ----------------------------------------------------------------

def test_read_takes_the_oldest_samples_and_zero_takes_all(topic):
    subscriber, counter = settled(topic)
    published(topic, counter, [1.5, 2.5, 3.5, 4.5, 5.5])
    assert [s.getValue0() for s in subscriber.read(2)] == [1.5, 2.5]
    assert [s.getValue0() for s in subscriber.read(0)] == [3.5, 4.5, 5.5]
    assert subscriber.read(0) == []


def test_loaned_read_lends_the_oldest_sample_and_none_when_empty(topic):
    subscriber, counter = settled(topic)
    published(topic, counter, [6.5, 7.5])
    loan = subscriber.loanedRead()
    assert loan.getData().getValue0() == 6.5
    assert loan.close() is None
    assert loan.getData().getValue0() == 6.5
    assert subscriber.loanedRead().getData().getValue0() == 7.5
    assert subscriber.loanedRead() is None


def test_read_data_events_counts_timeouts_and_arrivals(topic):
    subscriber, counter = settled(topic)
    published(topic, counter, [1.0, 2.0, 3.0])
    events = subscriber.readDataEvents(topic.filter(), 2, datetime.timedelta(seconds=30))
    assert [e.getData().getValue0() for e in events] == [1.0, 2.0]
    started = time.monotonic()
    assert subscriber.readDataEvents(topic.filter(), 0, 0.3)[0].data.getValue0() == 3.0
    assert time.monotonic() - started >= 0.29
    # A wait for two events ends when the second arrives.
    counter.close()
    threading.Timer(0.2, published, args=(topic, None, [8.0, 9.0])).start()
    started = time.monotonic()
    events = subscriber.readDataEvents(topic.filter(), 2, 30.0)
    assert [e.data.getValue0() for e in events] == [8.0, 9.0]
    assert time.monotonic() - started < 15


def test_loss_event_after_the_server_stops_and_read_skips_it(own_server):
    topic = Topic(own_server.endpoint)
    subscriber, counter = settled(topic)
    reader, reader_counter = settled(topic)
    published(topic, counter, [2.5])
    counter.close()
    own_server.stop()
    events = subscriber.readDataEvents(topic.filter(), 2, WAIT)
    assert [e.hasValidData() for e in events] == [True, False]
    loss = events[1]
    assert loss.getData() is None and loss.data is None
    assert int(loss.getInstanceState()) == 1 and int(loss.state) == 1
    assert int(loss.getInstanceEvent()) == 2 and int(loss.event) == 2
    assert loss.getSourceTimestamp() == 0.0 and loss.sourceTimestamp == 0.0
    assert reader_counter.wait(2)
    assert [s.getValue0() for s in reader.read(0)] == [2.5]


def test_read_most_recent_sleeps_its_timeout_and_shares_the_store(topic):
    mrv = topic.mrv()
    assert wait_until(lambda: mrv.readMostRecent(0.0) != [])
    topic.publish(11.5)
    started = time.monotonic()
    values = mrv.readMostRecent(1.5)
    assert time.monotonic() - started >= 1.49
    assert [s.getValue0() for s in values] == [11.5]


@pytest.mark.parametrize("call, text", [
    ("subscriber.read(0)", "Subscriber already closed"),
    ("subscriber.poll(0, 0.0)", "Subscriber already closed"),
    ("subscriber.loanedRead()", "Subscriber already closed"),
    ("subscriber.createDataEntity()", "Subscriber already closed"),
    ("subscriber.readDataEvents(topic.filter(), 0, 0.0)", "Subscriber already closed"),
    ("subscriber.close()", "Entity closed. Uri:"),
    ("mrv.readMostRecent(-1.0)", "XoqMrvSubscriber already closed"),
    ("mrv.close()", "Entity closed. Uri:"),
], ids=["read", "poll", "loanedRead", "createDataEntity", "readDataEvents", "close", "readMostRecent", "mrvClose"])
def test_closed_subscribers_refuse_with_the_middleware_text(topic, call, text):
    subscriber, mrv = topic.subscriber(), topic.mrv()
    assert subscriber.close() is None and mrv.close() is None
    with pytest.raises(RuntimeError, match=re.escape(text)):
        eval(call)


@pytest.mark.parametrize("call, error", [
    ("subscriber.poll(1, 5)", TypeError),
    ("subscriber.read(-1)", TypeError),
    ("subscriber.read(1.0)", TypeError),
    ("subscriber.readDataEvents(None, 0, 0.0)", TypeError),
    ("subscriber.readDataEvents(topic.filter(), 0, 5)", TypeError),
    ("subscriber.poll(1, float('nan'))", ValueError),
    ("subscriber.readDataEvents(topic.filter(), 0, float('nan'))", ValueError),
], ids=["pollInt", "readNegative", "readFloat", "filterNone", "eventsInt", "pollNaN", "eventsNaN"])
def test_arguments_refused_before_the_subscriber_is_called(topic, call, error):
    subscriber = topic.subscriber()
    with pytest.raises(error):
        eval(call)


def test_negative_infinite_timeout_is_the_middlewares_negative_timeout(topic):
    with pytest.raises(RuntimeError, match="negative timeout given to poll"):
        topic.subscriber().poll(1, float("-inf"))


def test_poll_without_limit_returns_when_an_event_comes(topic):
    subscriber, counter = settled(topic)
    counter.close()
    seen = []
    handle = topic.cls.staticSubscribe(subscriber, topic.filter(), lambda s, e: seen.append(e.data.getValue0()))
    threading.Timer(0.3, topic.publish, args=(12.5,)).start()
    assert subscriber.poll(1, float("inf")) == 1
    assert seen == [12.5]
    handle.close()


def test_other_threads_run_while_poll_waits(topic):
    subscriber = topic.subscriber()
    ticks = []
    worker = threading.Thread(target=lambda: [ticks.append(time.sleep(0.01)) for _ in range(20)])
    worker.start()
    subscriber.poll(0, 0.5)
    worker.join(WAIT)
    assert len(ticks) == 20


# ---- events and filters ---------------------------------------------------

def test_filter_builders_act_on_successive_copies(topic):
    first = topic.filter()
    alive = enum_value(type(first.getInstanceState()), 0)
    assert int(first.getInstanceState()) == 2 and first.getInstance() is None and first.getInstanceEvents() == set()
    event_type = _instance_event_type(topic)
    updated, removed = enum_value(event_type, 1), enum_value(event_type, 2)
    second = first.setInstanceEvents({updated})
    third = second.setInstanceState(alive)
    assert second is not first and third is not second
    assert {int(e) for e in first.getInstanceEvents()} == {1} and int(first.state) == 2
    assert {int(e) for e in second.events} == {1} and int(second.state) == 0
    assert {int(e) for e in third.events} == {1} and int(third.state) == 0
    first.events = frozenset({removed, removed})
    assert {int(e) for e in first.events} == {2} and {int(e) for e in second.events} == {1}
    with pytest.raises(TypeError):
        first.setInstanceEvents([updated])
    assert {int(e) for e in first.events} == {2}
    sample = topic.maker.createDataEntity()
    assert first.setInstance(sample).getInstance() is sample
    first.instance = None
    assert first.instance is None


def _instance_event_type(topic):
    """The Python type of instance events, from the signature of a filter member."""
    doc = topic.cls.staticGetDataEventFilter().setInstanceEvents.__doc__
    return python_class(re.search(r"arg0: [Ss]et\[([\w.]+)\]", doc).group(1))


def test_a_filter_changed_after_subscribing_leaves_the_subscription_alone(topic):
    subscriber, counter = settled(topic)
    seen = []
    event_type = _instance_event_type(topic)
    chosen = topic.filter()
    handle = topic.cls.staticSubscribeAsync(subscriber, chosen, lambda s, e: seen.append(e.data.getValue0()))
    chosen.events = {enum_value(event_type, 2)}  # would select loss events only
    counter.close()
    published(topic, None, [13.5])
    assert wait_until(lambda: seen == [13.5])
    handle.close()


# ---- subscriptions --------------------------------------------------------

def test_queued_events_reach_a_new_listener_during_the_call_in_order(topic):
    subscriber, counter = settled(topic)
    published(topic, counter, [1.25, 2.25, 3.25])
    counter.close()
    seen = []
    handle = topic.cls.staticSubscribeAsync(subscriber, topic.filter(),
                                            lambda s, e: seen.append((threading.get_ident(), e.data.getValue0())))
    assert seen == [(threading.get_ident(), v) for v in (1.25, 2.25, 3.25)]
    assert subscriber.read(0) == []
    handle.close()


def test_a_subscription_not_kept_ends_at_once(topic):
    subscriber, counter = settled(topic)
    counter.close()
    seen, queued = [], []
    topic.cls.staticSubscribeAsync(subscriber, topic.filter(), lambda s, e: seen.append(e))
    published(topic, None, [4.25])
    assert wait_until(lambda: queued.extend(subscriber.read(0)) or queued)
    assert seen == [] and [s.getValue0() for s in queued] == [4.25]


def test_a_raising_listener_is_reported_and_keeps_receiving(topic, capfd):
    subscriber, counter = settled(topic)
    seen = []

    def listener(s, e):
        seen.append(e.data.getValue0())
        raise ValueError(f"listener refuses {e.data.getValue0()}")

    counter.close()
    handle = topic.cls.staticSubscribeAsync(subscriber, topic.filter(), listener)
    published(topic, None, [5.25, 6.25])
    assert wait_until(lambda: len(seen) == 2)
    err = capfd.readouterr().err
    assert "Exception occured in listener: " in err
    assert "ValueError: listener refuses 5.25" in err and "ValueError: listener refuses 6.25" in err
    handle.close()


def test_a_raising_notifier_at_registration_raises_and_registers_nothing(topic):
    subscriber, counter = settled(topic)
    published(topic, counter, [7.25])
    calls = []

    def notifier(s):
        calls.append(s)
        raise KeyError("no")

    with pytest.raises(KeyError):
        topic.cls.staticSubscribeAsyncNotifier(subscriber, topic.filter(), notifier)
    published(topic, counter, [8.25])
    assert len(calls) == 1
    assert [s.getValue0() for s in subscriber.read(0)] == [7.25, 8.25]


@pytest.mark.parametrize("properties", [{}, {"opc.ps.usePollSubscriber": "1"}],
                         ids=["monitored", "polling"])
def test_notifiers_raising_on_delivery_report_once_per_event(server, properties):
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import test_topics_sub as t
        topic = t.Topic({server.endpoint!r})
        subscriber, counter = t.settled(topic, **{properties!r})
        counter.close()
        def notifier(s):
            raise RuntimeError("notifier fails")
        # Every event counts, the samples and those without data a polling
        # subscriber adds when a read of the node times out; read() would
        # skip the latter. Closing the subscription first ends the
        # notifications, so the last drain takes every event notified.
        def drain():
            return subscriber.readDataEvents(topic.filter(), 0, 0.0)
        while True:
            drain()
            try:
                handle = topic.cls.staticSubscribeAsyncNotifier(subscriber, topic.filter(), notifier)
                break
            except RuntimeError:
                pass  # an event came in between: the subscribing call raised it
        t.published(topic, None, [1.0, 2.0, 3.0])
        queued = []
        t.wait_until(lambda: queued.extend(drain()) or sum(e.hasValidData() for e in queued) >= 3)
        handle.close()
        queued.extend(drain())
        print("alive", len(queued))
    """)
    done = run_python(code, timeout=60)
    assert done.returncode == 0, done.stderr
    word, events = done.stdout.split()
    assert word == "alive" and int(events) >= 3
    assert done.stderr.count("Exception occurred in notifier: ") == int(events)
    assert done.stderr.count("notifier fails") == int(events)


MODES = pytest.mark.parametrize("properties", [{}, {"opc.ps.usePollSubscriber": "1"}], ids=["monitored", "polling"])


@MODES
def test_a_listener_closing_the_subscriber_it_is_given_is_called_no_more(topic, properties):
    subscriber, counter = settled(topic, **properties)
    counter.close()
    closed, late = threading.Event(), []

    def listener(s, e):
        if closed.is_set():
            late.append(e.data.getValue0() if e.data else None)
            return
        s.close()
        closed.set()

    handle = topic.cls.staticSubscribeAsync(subscriber, topic.filter(), listener)
    published(topic, None, [1.0])
    assert closed.wait(WAIT)
    published(topic, None, [2.0, 3.0, 4.0, 5.0])
    assert late == []
    handle.close()


@MODES
def test_closing_while_a_listener_runs_waits_for_it_and_no_call_starts_after(topic, properties):
    subscriber, counter = settled(topic, **properties)
    counter.close()
    given, calls = [], {"started": 0, "finished": 0}
    inside = threading.Event()

    def listener(s, e):
        calls["started"] += 1
        given.append(s)
        inside.set()
        time.sleep(0.3)
        calls["finished"] += 1

    handle = topic.cls.staticSubscribeAsync(subscriber, topic.filter(), listener)
    published(topic, None, [1.0])
    assert inside.wait(WAIT)
    given[0].close()
    at_return = dict(calls)
    published(topic, None, [2.0, 3.0, 4.0])
    assert at_return["finished"] == at_return["started"]
    assert calls == at_return
    handle.close()


def test_objects_kept_past_their_callback_subscription_loan_and_subscriber(topic):
    subscriber, counter = settled(topic)
    counter.close()
    kept = []
    handle = topic.cls.staticSubscribeAsync(subscriber, topic.filter(), lambda s, e: kept.append((s, e)))
    published(topic, None, [9.75, 10.75])
    assert wait_until(lambda: len(kept) >= 1), f"{len(kept)} events kept"
    handle.close()
    del handle
    loan = subscriber.loanedRead()
    view = loan.getData() if loan else topic.maker.createDataEntity()
    chosen = topic.filter().setInstance(view)
    subscriber.close()
    del subscriber, loan
    gc.collect()
    queue, event = kept[0]
    assert event.getData().getValue0() == 9.75 and event.hasValidData()
    assert view.getValue0() in (10.75, 0.0)
    assert chosen.getInstance().getValue0() == view.getValue0()
    # The queue outlives the subscriber that the script closed and dropped.
    assert queue.close() is None
    with pytest.raises(RuntimeError, match="Subscriber already closed"):
        queue.createDataEntity()


def test_a_callback_calling_its_own_subscriber_gets_the_reentry_error(topic):
    subscriber, counter = settled(topic)
    outcome = []

    def listener(s, e):
        try:
            s.read(0)
            outcome.append("read")
        except RuntimeError as error:
            outcome.append(str(error))

    counter.close()
    handle = topic.cls.staticSubscribeAsync(subscriber, topic.filter(), listener)
    published(topic, None, [1.0])
    assert wait_until(lambda: outcome)
    assert outcome[0] == "Subscriber called from a callback that holds its lock"
    handle.close()


# ---- hangs and exit -------------------------------------------------------

HANG_HUNT = """
import faulthandler, sys, threading, time
sys.path.insert(0, {here!r})
faulthandler.dump_traceback_later(25, exit=True)
import test_topics_sub as t
topic = t.Topic({endpoint!r})
stop = threading.Event()
def writer():
    value = 0.0
    while not stop.is_set():
        value += 1.0
        topic.publish(value)
        time.sleep(0.001)
threading.Thread(target=writer, daemon=True).start()
calls = [0]
def listener(s, e):
    calls[0] += 1
listener_sub = topic.subscriber()
keep = topic.cls.staticSubscribeAsync(listener_sub, topic.filter(), listener)
deadline = time.monotonic() + 5
rounds = 0
while time.monotonic() < deadline:
    s = topic.subscriber()
    h = topic.cls.staticSubscribeAsync(s, topic.filter(), listener)
    n = topic.cls.staticSubscribeAsyncNotifier(s, topic.filter(), lambda q: None)
    s.readDataEvents(topic.filter(), 0, 0.01)
    if rounds % 2:
        h.close(); s.close()
    del h, n, s
    rounds += 1
stop.set()
print("rounds", rounds, "calls", calls[0] > 0)
"""


def test_hang_hunt_listeners_while_subscribers_come_and_go(server):
    done = run_python(HANG_HUNT.format(here=str(pathlib.Path(__file__).parent), endpoint=server.endpoint),
                      timeout=30)
    assert done.returncode == 0, done.stderr[-4000:]
    assert done.stdout.split()[-1] == "True"


EXIT_WITH_LIVE_CALLBACKS = """
import atexit, sys, threading, time
sys.path.insert(0, {here!r})
import test_topics_sub as t
topic = t.Topic({endpoint!r})
subscribers = [topic.subscriber(**{{"opc.ps.pollingPeriodMs": "1"}}) for _ in range(3)]
handles = [topic.cls.staticSubscribeAsync(s, topic.filter(), lambda s, e: time.sleep(0.001)) for s in subscribers]
handles += [topic.cls.staticSubscribeAsyncNotifier(s, topic.filter(), lambda s: None) for s in subscribers]
stop = threading.Event()
def writer():
    value = 0.0
    while not stop.is_set():
        value += 1.0
        topic.publish(value)
# The writer ends at exit, before the module's own exit hook: deliveries of
# its last values are still under way then.
writing = threading.Thread(target=writer, daemon=True)
writing.start()
atexit.register(lambda: (stop.set(), writing.join()))
# And one that nothing stops: its publish returns while the interpreter
# finalises, and the thread is ended there.
def loose_writer():
    value = 0.0
    while True:
        value -= 1.0
        topic.publish(value)
threading.Thread(target=loose_writer, daemon=True).start()
# A daemon thread still waiting in poll when the interpreter finalises.
waiting = topic.subscriber()
threading.Thread(target=lambda: waiting.poll(0, 30.0), daemon=True).start()
time.sleep(0.2)
"""


def test_exit_with_live_listeners_and_notifiers_exits_cleanly_twenty_times(server):
    code = EXIT_WITH_LIVE_CALLBACKS.format(here=str(pathlib.Path(__file__).parent), endpoint=server.endpoint)
    for run in range(20):
        done = run_python(code, timeout=30)
        assert done.returncode == 0, f"run {run}: {done.returncode} {done.stderr[-3000:]}"


STUCK_LISTENER = """
import sys, threading
sys.path.insert(0, {here!r})
import test_topics_sub as t
topic = t.Topic({endpoint!r})
subscriber = topic.subscriber()
entered, never = threading.Event(), threading.Event()
def listener(s, e):
    entered.set()
    never.wait({wait})  # nobody sets it
handle = topic.cls.staticSubscribeAsync(subscriber, topic.filter(), listener)
topic.publish(1.0)
assert entered.wait(t.WAIT), "the listener was never called"
print("stuck", flush=True)
"""


@pytest.mark.parametrize("wait", ["", "7.0"], ids=["never returns", "returns once the exit stopped waiting"])
def test_exit_with_a_listener_still_inside_ends_with_status_zero(server, wait):
    # The exit waits a few seconds for the listener, then lets the
    # interpreter finish with it still inside; one that returns while the
    # interpreter finalises must wait there for the process to end (taking
    # the interpreter lock then would abort the process). A hang ends in
    # the time limit.
    code = STUCK_LISTENER.format(here=str(pathlib.Path(__file__).parent), endpoint=server.endpoint, wait=wait)
    done = run_python(code, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout == "stuck\n"
