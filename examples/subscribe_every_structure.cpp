// Subscribes to every structure of the package three ways (a queued
// subscriber on monitored items, a queued subscriber that polls, a
// most-recent-value subscriber), publishes a sample of each and prints what
// each subscriber received and how late. Then it asks for the server to be
// restarted (the line "restart the server now"), shows the loss, publishes
// again and prints the next samples. A sample that does not arrive fails
// the run.
//
//     subscribe_every_structure opc.tcp://127.0.0.1:4840

#include <m2Types/M2.hpp>
#include <m2Types/PackageLists.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include <zeb/ps.hpp>
#include <zeb/util.hpp>
#include <zeb/zeb.hpp>

#include "show.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Maps each `struct` of the package text to the size in its first member's arrayDimensions
// attribute, after that attribute's first character; without the attribute the size is 0. Parse
// errors and an attribute without digits throw.
std::map<std::string, std::size_t> memberSizes() {
    std::istringstream text(m2Types::OpRpcSystemStop::serviceDescription());
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(text, tree);
    std::map<std::string, std::size_t> sizes;
    for (auto const& [tag, node] : tree.get_child("types.package")) {
        if (tag != "struct") continue;
        auto const dims = node.get<std::string>("member.<xmlattr>.arrayDimensions", "");
        sizes[node.get<std::string>("<xmlattr>.name")] = dims.empty() ? 0 : std::stoul(dims.substr(1));
    }
    return sizes;
}

// Sample number `seed` of a member of type V: bool is true for odd seeds, numbers are 40 + seed
// (41, then 42), strings "mirror1", "mirror2", string lists "s<i+seed>", other arrays i + seed,
// e.g. size 3 and seed 2 give 2, 3, 4.
template <class V>
V sample(std::size_t size, int seed) {
    if constexpr (std::is_same_v<V, bool>) {
        return seed % 2 == 1;
    } else if constexpr (std::is_arithmetic_v<V>) {
        return static_cast<V>(40 + seed);
    } else if constexpr (std::is_same_v<V, std::string>) {
        return "mirror" + std::to_string(seed);
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        V strings;
        for (std::size_t i = 0; i < size; ++i) strings.push_back("s" + std::to_string(i + seed));
        return strings;
    } else {
        using E = std::remove_const_t<typename V::value_type>;
        std::vector<E> elements;
        for (std::size_t i = 0; i < size; ++i) elements.push_back(static_cast<E>(i + seed));
        return V(elements.begin(), elements.end());
    }
}


// The current time in seconds as a double, the unit of the publish time stamp and of the latencies
// printed.
double nowSeconds() { return orv::zeb::util::timestampToDouble(orv::zeb::util::currentTimeMillis()); }

/// The three subscribers and the publisher of one structure.
struct Topic {
    // Node name without the "m2Types_" prefix, printed in the first column.
    std::string structure;
    std::function<void(int)> publish;
    /// Waits for the sample of `seed`, up to `wait` for each subscriber;
    /// prints one line per subscriber and returns how many did not get it.
    std::function<int(int, Clock::duration)> await;
    /// Whether each queued subscriber has seen the instance removed.
    std::function<int(Clock::time_point)> awaitLoss;
};

// Makes the publisher and three subscribers of T on one node and wraps them in lambdas that share
// them through one State, so a Topic copied into the vector keeps them alive.
template <class T>
Topic topicOf(orv::zeb::WexFactory& factory, std::string const& endpoint, std::map<std::string, std::size_t> const& sizes) {
    using V = std::decay_t<decltype(std::declval<T>().getValue0())>;
    // name is a C string here: adding strlen("m2Types_") skips that many characters before the
    // std::string is made.
    std::string const structure = orv::zeb::ZebTypeTraits<T, true>::name + std::strlen("m2Types_");
    std::string const uri = endpoint + "#ns=1;s=" + structure;
    std::size_t const size = sizes.at(structure);
    // Monitored items sampled every 10 ms, used by the first queued and the most-recent-value
    // subscriber.
    orv::zeb::Zeb::Properties const monitored{{"opc.ps.pollingPeriodMs", "10"}};
    // The second queued subscriber reads by polling every 50 ms instead.
    orv::zeb::Zeb::Properties const polled{{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "50"}};

    struct State {
        std::shared_ptr<orv::zeb::ps::Publisher<T>> publisher;
        std::shared_ptr<orv::zeb::ps::Subscriber<T>> queuedMonitored, queuedPolled;
        std::shared_ptr<orv::zeb::ps::MrvSubscriber<T>> mrv;
    };
    // Shared by the three lambdas, which keep publisher and subscribers alive as long as any copy
    // of the Topic lives.
    auto state = std::make_shared<State>();
    state->publisher = factory.getPublisher<T>(uri, {}, {});
    state->queuedMonitored = factory.getSubscriber<T>(uri, {}, monitored);
    state->queuedPolled = factory.getSubscriber<T>(uri, {}, polled);
    state->mrv = factory.getMrvSubscriber<T>(uri, {}, monitored);

    Topic topic;
    topic.structure = structure;
    topic.publish = [state, size](int seed) {
        auto data = state->publisher->createDataEntity();
        data->setValue0(sample<V>(size, seed));
        state->publisher->publish(nowSeconds(), *data, 20s);
    };
    topic.await = [state, size, structure](int seed, Clock::duration wait) {
        // Rebuilt from the seed with the same size, so it equals what publish sent.
        V const expected = sample<V>(size, seed);
        int missing = 0;
        // Prints one row and counts a miss; `missing` is captured by reference.
        auto report = [&](char const* how, bool got, double latency) {
            std::cout << std::left << std::setw(18) << structure << std::setw(16) << how << std::setw(34)
                      << show(expected, 2);
            if (got)
                std::cout << std::fixed << std::setprecision(1) << latency * 1000.0 << " ms\n";
            else
                std::cout << "MISSING\n";
            missing += !got;
        };
        // Each queued subscriber gets its own full `wait`, so a miss on both costs twice that.
        for (auto const& [how, subscriber] :
             {std::pair<char const*, orv::zeb::ps::Subscriber<T>*>{"queued/monitor", state->queuedMonitored.get()},
              {"queued/poll", state->queuedPolled.get()}}) {
            bool got = false;
            double latency = 0.0;
            auto const until = Clock::now() + wait;
            while (!got && Clock::now() < until) {
                std::vector<std::shared_ptr<orv::zeb::ps::DataEvent<T>>> events;
                // At most one event per call, waiting up to 50 ms; events that are not the
                // expected sample, such as older samples or instance events, are read and dropped.
                subscriber->readDataEvents(orv::zeb::ps::DataEventFilter<T>(), events, 1, 50ms);
                for (auto const& e : events)
                    if (e->hasValidData() && e->getData()->getValue0() == expected) {
                        got = true;
                        // Seconds from the event's source time stamp to now; the report shows it
                        // in milliseconds with one decimal.
                        latency = nowSeconds() - e->getSourceTimestamp();
                    }
            }
            report(how, got, latency);
        }
        bool got = false;
        auto const until = Clock::now() + wait;
        // The most-recent-value subscriber is asked without waiting; a miss sleeps 5 ms before
        // asking again, until `wait` has passed.
        while (!got && Clock::now() < until) {
            for (auto const& s : state->mrv->readMostRecent(0ms))
                if (s->getValue0() == expected) got = true;
            if (!got) std::this_thread::sleep_for(5ms);
        }
        std::cout << std::left << std::setw(18) << structure << std::setw(16) << "most recent" << std::setw(34)
                  << show(expected, 2) << (got ? "stored\n" : "MISSING\n");
        missing += !got;
        // 0 to 3 misses for this structure.
        return missing;
    };
    // `until` is one deadline for all topics, so a topic checked late has less time left.
    topic.awaitLoss = [state](Clock::time_point until) {
        int seen = 0;
        // Only the two queued subscribers are checked; the most-recent-value one is not.
        for (auto* subscriber : {state->queuedMonitored.get(), state->queuedPolled.get()}) {
            bool lost = false;
            // Reads one event at a time, discarding sample events, until one reports the instance
            // Removed or the deadline passes.
            while (!lost && Clock::now() < until) {
                std::vector<std::shared_ptr<orv::zeb::ps::DataEvent<T>>> events;
                subscriber->readDataEvents(orv::zeb::ps::DataEventFilter<T>(), events, 1, 50ms);
                for (auto const& e : events)
                    if (e->getInstanceEvent() == orv::zeb::ps::InstanceEvent::Removed) lost = true;
            }
            // Adds 0 or 1 per subscriber, so a topic returns 0 to 2.
            seen += lost;
        }
        return seen;
    };
    return topic;
}

}  // namespace

int main(int argc, char** argv) {
    // Exactly one argument, the endpoint; otherwise usage and exit 2.
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " opc.tcp://<host>:<port>\n";
        return 2;
    }
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator().configure();
    // Only fatal log records show, keeping connection errors during the restart out of the table.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    // Each line leaves as it is written, also into a pipe: whoever restarts
    // the server reads the table up to "restart the server now" first.
    std::cout << std::unitbuf;
    try {
        std::string const endpoint = argv[1];
        orv::zeb::WexFactory factory;
        // Parsed once and handed to every topicOf call.
        auto const sizes = memberSizes();
        std::vector<Topic> topics;
// One Topic per structure name M2TYPES_STRUCTS lists, in that order; a missing size throws out to
// the handler.
#define M2_TOPIC(S) topics.push_back(topicOf<m2Types::S>(factory, endpoint, sizes))
        (M2TYPES_STRUCTS(M2_TOPIC));
#undef M2_TOPIC
        int missing = 0;
        std::cout << std::left << std::setw(18) << "structure" << std::setw(16) << "subscriber" << std::setw(34)
                  << "sample" << "latency\n";
        // Every sample goes out before any is awaited, so later topics' samples have had longer to
        // arrive.
        for (auto& t : topics) t.publish(1);
        // Seed 1, up to 10 s per subscriber.
        for (auto& t : topics) missing += t.await(1, 10s);

        // Marks where the server is to be restarted; with unitbuf set the line is out before the
        // loss is awaited.
        std::cout << "restart the server now" << std::endl;
        int lost = 0;
        // 30 s for all topics together to report the loss.
        auto const lossUntil = Clock::now() + 30s;
        for (auto& t : topics) lost += t.awaitLoss(lossUntil);
        std::cout << "loss seen by " << lost << " of " << 2 * topics.size() << " queued subscribers" << std::endl;
        // Any shortfall counts as a single miss, however many subscribers did not see the loss.
        if (lost != static_cast<int>(2 * topics.size())) ++missing;

        // Seed 2 differs from seed 1 in every member kind except an empty array, so a leftover
        // first sample does not match; the wait is 20 s per subscriber.
        for (auto& t : topics) t.publish(2);
        for (auto& t : topics) missing += t.await(2, 20s);
        std::cout << (missing == 0 ? "every subscriber received every sample, through the restart\n"
                                   : std::to_string(missing) + " samples or losses missing\n");
        // Exit 1 when any sample or the loss was missed.
        return missing == 0 ? 0 : 1;
    } catch (std::exception const& e) {
        std::cerr << "failed: " << e.what() << '\n';
        return 1;
    }
}
