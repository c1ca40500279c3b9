#pragma once

// What the subscriber tests share: a package server, a factory, server-side
// writes of a structure's value and waits for what a subscriber receives.

#include <generated/M2OpcUaImpl.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <expect.hpp>
#include <m2server/PackageServer.hpp>
#include <m2server/PackageTable.hpp>
#include <zeb/opcua/values.hpp>
#include <zeb/ps.hpp>
#include <zeb/typeTraits.hpp>
#include <zeb/zeb.hpp>

namespace m2test {

using namespace std::chrono_literals;

inline std::uint32_t packageSize(std::string const& structure) {
    for (auto const& v : m2server::packageTable().variables)
        if (structure == v.name) return v.arraySize;
    throw std::out_of_range(structure);
}

/// A value of the package's shape that differs from the initial one; `seed`
/// makes further different values.
template <class ST>
auto valueFor(std::string const& structure, int seed = 1) {
    using V = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<ST const&>().getValue0())>>;
    std::uint32_t const n = packageSize(structure);
    if constexpr (std::is_same_v<V, std::string>) {
        return V("value" + std::to_string(seed));
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        V strings;
        for (std::uint32_t i = 0; i < n; ++i) strings.push_back("s" + std::to_string(i + seed));
        return strings;
    } else if constexpr (std::is_same_v<V, bool>) {
        return seed % 2 == 1;
    } else if constexpr (std::is_arithmetic_v<V>) {
        return static_cast<V>(seed + 1);
    } else {
        using E = std::remove_const_t<typename V::value_type>;
        std::vector<E> elements(n);
        for (std::uint32_t i = 0; i < n; ++i) elements[i] = static_cast<E>(i + seed);
        return V(elements.begin(), elements.end());
    }
}

template <class T>
std::string structureName() {
    return orv::zeb::ZebTypeTraits<T, true>::name + std::strlen("m2Types_");
}

/// Properties of the two ways of acquisition, fast enough for tests.
inline orv::zeb::Zeb::Properties monitored() { return {{"opc.ps.pollingPeriodMs", "10"}}; }
inline orv::zeb::Zeb::Properties polled(std::string const& period = "100") {
    return {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", period}};
}

template <class T>
using Events = std::vector<std::shared_ptr<orv::zeb::ps::DataEvent<T>>>;

/// The events that arrive within `timeout`, at most `n` (0: all).
template <class T>
Events<T> eventsOf(orv::zeb::ps::Subscriber<T>& subscriber, std::size_t n, std::chrono::milliseconds timeout) {
    Events<T> events;
    subscriber.readDataEvents(orv::zeb::ps::DataEventFilter<T>(), events, n, timeout);
    return events;
}

/// Reads events until one carries `expected`; returns it (or null after
/// `bound`). Events before it are appended to `skipped` when given.
template <class ST, class V>
std::shared_ptr<orv::zeb::ps::DataEvent<typename ST::Interface>> awaitValue(
    orv::zeb::ps::Subscriber<typename ST::Interface>& subscriber, V const& expected,
    Events<typename ST::Interface>* skipped = nullptr, std::chrono::milliseconds bound = 10s) {
    auto const until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        for (auto const& event : eventsOf(subscriber, 1, 50ms)) {
            if (event->hasValidData() && event->getData() &&
                static_cast<ST const&>(*event->getData()).getValue0() == expected)
                return event;
            if (skipped) skipped->push_back(event);
        }
    }
    return nullptr;
}

/// Whether the store comes to hold `expected` within `bound`.
template <class ST, class V>
bool storeHolds(orv::zeb::ps::MrvSubscriber<typename ST::Interface>& subscriber, V const& expected,
                std::chrono::milliseconds bound = 30s) {
    return eventually(
        [&] {
            for (auto const& sample : subscriber.readMostRecent(0ms))
                if (static_cast<ST const&>(*sample).getValue0() == expected) return true;
            return false;
        },
        bound);
}

class Subscribing {
protected:
    std::string uriOf(std::string const& node) const { return server.endpoint() + "#ns=1;s=" + node; }

    /// Writes a structure's value from the server side, as the device would.
    template <class ST, class V>
    void serverWrite(std::string const& node, V const& value) {
        ST sample;
        sample.setValue0(value);
        server.write(node, sample.getOpcUaDataValues()->value);
    }

    /// The source time stamp the server holds for a node, in Unix seconds.
    double serverTimestamp(std::string const& node) const {
        auto const value = server.read(node);
        return orv::zeb::opcua::detail::unixTimestamp(value->sourceTimestamp,
                                                      value->hasSourcePicoseconds ? value->sourcePicoseconds : 0);
    }

    m2server::PackageServer server;
    orv::zeb::WexFactory factory;
};

}  // namespace m2test
