// Calls the method of every interface of the package on an OPC UA server
// through the middleware, with the synchronous and the asynchronous client,
// once with a true-like and once with a false-like first argument, and
// prints a table. The package's server answers true exactly when the first
// argument is true-like (true, or a first element other than 0); any other
// answer makes the program fail.
//
//     call_every_method opc.tcp://127.0.0.1:4840
//
// The sizes of the array arguments come from the package text itself, which
// every interface hands out as its service description.

#include <m2Types/M2.hpp>
#include <m2Types/PackageLists.hpp>

#include <chrono>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include <zeb/qos.hpp>
#include <zeb/rr.hpp>
#include <zeb/shared_vector.hpp>
#include <zeb/zeb.hpp>

namespace {

using namespace std::chrono_literals;

// The array size of every argument of every interface's method (0 for a
// scalar), from the package text.
std::map<std::string, std::vector<std::size_t>> argumentSizes() {
    std::istringstream text(m2Types::OpRpcSystemStop::serviceDescription());
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(text, tree);
    std::map<std::string, std::vector<std::size_t>> sizes;
    for (auto const& [tag, node] : tree.get_child("types.package")) {
        if (tag != "interface") continue;
        auto& list = sizes[node.get<std::string>("<xmlattr>.name")];
        for (auto const& [argTag, arg] : node.get_child("method")) {
            if (argTag != "argument") continue;
            auto const dims = arg.get<std::string>("<xmlattr>.arrayDimensions", "");
            list.push_back(dims.empty() ? 0 : std::stoul(dims.substr(1)));
        }
    }
    return sizes;
}

// Argument k: `first` decides the first argument (1 or 0, true or false, or
// the first element of an array); the others are fixed values.
template <class V>
V argument(std::size_t k, bool first, std::size_t size) {
    if constexpr (std::is_same_v<V, bool>) {
        return k == 0 ? first : true;
    } else if constexpr (std::is_arithmetic_v<V>) {
        return k == 0 ? V(first ? 1 : 0) : V(k + 1);
    } else {
        using E = std::remove_const_t<typename V::value_type>;
        std::vector<E> elements;
        for (std::size_t j = 0; j < size; ++j) elements.push_back(k == 0 && j == 0 ? E(first ? 1 : 0) : E(j + 0.5));
        return V(elements.begin(), elements.end());
    }
}

template <class C, class R, class... P, std::size_t... K>
R callWith(C& client, R (C::*method)(P...), bool first, std::vector<std::size_t> const& sizes,
           std::index_sequence<K...>) {
    std::tuple<std::decay_t<P>...> const values{argument<std::decay_t<P>>(K, first, sizes.at(K))...};
    return (client.*method)(std::get<K>(values)...);
}

struct Road {
    explicit Road(std::string e) : endpoint(std::move(e)) {}

    std::string endpoint;
    orv::zeb::WexFactory factory;
    std::map<std::string, std::vector<std::size_t>> sizes = argumentSizes();
    std::vector<std::shared_ptr<orv::zeb::rr::qos::QoS>> qos{std::make_shared<orv::zeb::rr::qos::ReplyTime>(5s)};
    int failures = 0;

    template <class Sync, class Async, class I, class AI, class... P>
    void call(std::string const& iface, std::string const& method, bool (I::*sync)(P...),
              boost::future<bool> (AI::*async)(P...)) {
        std::string const uri = endpoint + "#ns=1;s=" + iface + ",ns=1;s=" + iface + "." + method;
        auto syncClient = factory.getClient<Sync>(uri, qos, {});
        auto asyncClient = factory.getClient<Async>(uri, qos, {});
        auto const& argSizes = sizes.at(iface);
        std::cout << std::left << std::setw(32) << iface << std::setw(32) << method;
        for (bool const first : {true, false}) {
            bool const s = callWith<I>(*syncClient, sync, first, argSizes, std::index_sequence_for<P...>());
            auto future = callWith<AI>(*asyncClient, async, first, argSizes, std::index_sequence_for<P...>());
            if (future.wait_for(boost::chrono::seconds(5)) != boost::future_status::ready)
                throw std::runtime_error(iface + ": no reply to the asynchronous call");
            bool const a = future.get();
            bool const ok = s == first && a == first;
            failures += !ok;
            std::cout << std::setw(7) << (s ? "true" : "false") << std::setw(7) << (a ? "true" : "false")
                      << std::setw(10) << (ok ? "ok" : "WRONG");
        }
        std::cout << '\n';
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " opc.tcp://<host>:<port>\n";
        return 2;
    }
    log4cplus::Initializer logging;
    log4cplus::BasicConfigurator().configure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    try {
        Road road(argv[1]);
        std::cout << std::left << std::setw(32) << "interface" << std::setw(32) << "method" << std::setw(24)
                  << "true-like: sync, async" << "false-like: sync, async\n";
#define M2_CALL(I, M) \
    road.call<m2Types::I##Sync, m2Types::I##Async>(#I, #M, &m2Types::I::M, &m2Types::Async##I::M)
        (M2TYPES_METHODS(M2_CALL));
#undef M2_CALL
        std::cout << (road.failures == 0 ? "all 23 methods answered as the server's rule says, sync and async\n"
                                         : std::to_string(road.failures) + " calls answered against the rule\n");
        return road.failures == 0 ? 0 : 1;
    } catch (std::exception const& e) {
        std::cerr << "failed: " << e.what() << '\n';
        return 1;
    }
}
