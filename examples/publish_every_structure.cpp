// Publishes one sample of every structure of the package to an OPC UA
// server through the middleware, reads each back from the server and prints
// a table.
//
//     publish_every_structure opc.tcp://127.0.0.1:4840
//
// The sizes of the arrays come from the package text itself, which every
// interface hands out as its service description.

#include <m2Types/M2.hpp>
#include <m2Types/PackageLists.hpp>

#include <chrono>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>

#include <zeb/opcua/OpcUaZeb.hpp>
#include <zeb/opcua/UriHelper.hpp>
#include <zeb/opcua/detail/ps/OpcUaSerializer.hpp>
#include <zeb/ps.hpp>
#include <zeb/util.hpp>
#include <zeb/zeb.hpp>

#include "show.hpp"

namespace {

using namespace std::chrono_literals;

// Array sizes of the structure members, from the package text.
std::map<std::string, std::size_t> memberSizes() {
    // Any interface's service description carries the whole package text, so the stop interface's
    // description serves for every structure; read_xml throws on text that is not XML, and main's
    // handler reports it.
    std::istringstream text(m2Types::OpRpcSystemStop::serviceDescription());
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(text, tree);
    std::map<std::string, std::size_t> sizes;
    // Only `struct` children of types.package count; get_child throws when that path is missing.
    for (auto const& [tag, node] : tree.get_child("types.package")) {
        if (tag != "struct") continue;
        // node.get reads the first `member` child only, so a structure's size is that of its first
        // member; without an arrayDimensions attribute the size is 0, as for a scalar.
        auto const dims = node.get<std::string>("member.<xmlattr>.arrayDimensions", "");
        // substr(1) drops the attribute's first character and std::stoul reads the digits after
        // it, stopping at the first non-digit; no digits there throws std::invalid_argument. A
        // repeated struct name keeps the last size.
        sizes[node.get<std::string>("<xmlattr>.name")] = dims.empty() ? 0 : std::stoul(dims.substr(1));
    }
    return sizes;
}

// The value published for a member of type V; `size` matters only for arrays. A string list holds
// "s0" up to "s<size-1>", and any other type, taken as a shared read-only vector, holds 1 up to
// size, e.g. size 6 gives 1, 2, 3, 4, 5, 6.
template <class V>
V sample(std::size_t size) {
    // bool is tested before is_arithmetic, which bool also satisfies.
    if constexpr (std::is_same_v<V, bool>) {
        return true;
    } else if constexpr (std::is_arithmetic_v<V>) {
        return static_cast<V>(42);
    } else if constexpr (std::is_same_v<V, std::string>) {
        return "mirror";
    } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
        V strings;
        for (std::size_t i = 0; i < size; ++i) strings.push_back("s" + std::to_string(i));
        return strings;
    } else {
        using E = std::remove_const_t<typename V::value_type>;
        // E drops the const of the vector's element type so the elements can be built in a
        // std::vector, from whose two iterators the shared vector is made.
        std::vector<E> elements;
        for (std::size_t i = 0; i < size; ++i) elements.push_back(static_cast<E>(i + 1));
        return V(elements.begin(), elements.end());
    }
}


// What every publishAndReadBack call shares: the endpoint, one factory, the array sizes parsed
// once at construction, and the count of structures whose read-back differs.
struct Road {
    explicit Road(std::string e) : endpoint(std::move(e)) {}

    std::string endpoint;
    orv::zeb::WexFactory factory;
    std::map<std::string, std::size_t> sizes = memberSizes();
    int failures = 0;

    template <class T>
    void publishAndReadBack() {
        std::string const typeName = orv::zeb::ZebTypeTraits<T, true>::name;
        // Drops as many leading characters as "m2Types_" has, without checking that the name
        // starts with it; the rest is the node's string identifier and the key into `sizes`.
        std::string const structure = typeName.substr(std::string("m2Types_").size());
        std::string const uri = endpoint + "#ns=1;s=" + structure;
        auto zeb = factory.getZeb(uri);
        auto publisher = factory.getPublisher<T>(uri, {}, {});
        // sizes.at throws std::out_of_range for a structure the package text does not list; V is
        // the decayed type of getValue0(), so the sample has the member's own type.
        auto const published = sample<std::decay_t<decltype(std::declval<T>().getValue0())>>(sizes.at(structure));
        auto data = publisher->createDataEntity();
        data->setValue0(published);
        publisher->publish(orv::zeb::util::timestampToDouble(orv::zeb::util::currentTimeMillis()), *data, 5s);

        // Read the node back and convert it with a new data entity.
        auto client = std::static_pointer_cast<orv::zeb::opcua::OpcUaZeb>(zeb)->getClient(endpoint, {});
        // The same nodes the publisher wrote are read directly with the middleware's client for
        // the endpoint, not through a subscriber.
        auto nodes = orv::zeb::opcua::detail::getNodeIds(uri);
        auto items = orv::zeb::opcua::detail::OpcUaClient::makeReadValueIds(nodes);
        // get() blocks until the reply arrives or the steady-clock deadline 5 s from now passes.
        auto reply = client->readValuesAsync(items.data(), items.size(), std::chrono::steady_clock::now() + 5s).get();
        // createDataEntity hands back a raw pointer to a new entity of the named type; unique_ptr
        // takes ownership.
        std::unique_ptr<T> back(static_cast<T*>(zeb->createDataEntity("m2", typeName)));
        // The reference dynamic_cast throws std::bad_cast when the entity has no OPC UA side;
        // otherwise the reply's results, in node order, become its value.
        dynamic_cast<orv::zeb::opcua::detail::ps::OpcUaSerializer&>(*back).setOpcUaDataValues(reply->results);
        bool const same = back->getValue0() == published;
        failures += !same;
        std::cout << std::left << std::setw(18) << structure << std::setw(36) << show(published) << std::setw(36)
                  << show(back->getValue0()) << (same ? "ok" : "DIFFERS") << '\n';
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
        std::cout << std::left << std::setw(18) << "structure" << std::setw(36) << "published" << std::setw(36)
                  << "read back" << "\n";
// M2TYPES_STRUCTS applies M2_PUBLISH to the structure names it lists, one publishAndReadBack per
// name; the helper macro is undefined right after.
#define M2_PUBLISH(S) road.publishAndReadBack<m2Types::S>()
        (M2TYPES_STRUCTS(M2_PUBLISH));
#undef M2_PUBLISH
        std::cout << (road.failures == 0 ? "all 24 structures published and read back\n"
                                         : std::to_string(road.failures) + " structures differ\n");
        // Exit 0 only when every read-back matched; exceptions above exit 1.
        return road.failures == 0 ? 0 : 1;
    } catch (std::exception const& e) {
        std::cerr << "failed: " << e.what() << '\n';
        return 1;
    }
}
