// A mapping library for the package "testmap": one factory of each kind
// for the type "testmap_Thing", each returning a record of its arguments.

#include "testmap.hpp"

namespace {
using PsQoS = std::vector<std::shared_ptr<orv::zeb::ps::qos::QoS>>;
using RrQoS = std::vector<std::shared_ptr<orv::zeb::rr::qos::QoS>>;
using Zeb = std::shared_ptr<orv::zeb::opcua::OpcUaZeb>;

// Copies the arguments into a new FactoryCall on the heap and keeps only the count of QoS. The
// caller takes ownership.
template <class QoS>
FactoryCall* record(char const* kind, std::string const& uri, QoS const& qos, orv::zeb::Zeb::Properties const& p,
                    Zeb const& zeb) {
    return new FactoryCall{kind, uri, qos.size(), p, zeb};
}
}  // namespace

extern "C" {
// extern "C" and default visibility keep each factory's name unmangled and exported, so it can be
// found by name in the library. The names follow generated_opcua_<kind>_<type>.
__attribute__((visibility("default"))) FactoryCall* generated_opcua_Publisher_testmap_Thing(
    std::string const& uri, PsQoS const& qos, orv::zeb::Zeb::Properties const& p, Zeb const& zeb) {
    return record("Publisher", uri, qos, p, zeb);
}
__attribute__((visibility("default"))) FactoryCall* generated_opcua_Subscriber_testmap_Thing(
    std::string const& uri, PsQoS const& qos, orv::zeb::Zeb::Properties const& p, Zeb const& zeb) {
    return record("Subscriber", uri, qos, p, zeb);
}
__attribute__((visibility("default"))) FactoryCall* generated_opcua_MrvSubscriber_testmap_Thing(
    std::string const& uri, PsQoS const& qos, orv::zeb::Zeb::Properties const& p, Zeb const& zeb) {
    return record("MrvSubscriber", uri, qos, p, zeb);
}
__attribute__((visibility("default"))) FactoryCall* generated_opcua_Client_testmap_Thing(
    std::string const& uri, RrQoS const& qos, orv::zeb::Zeb::Properties const& p, Zeb const& zeb) {
    return record("Client", uri, qos, p, zeb);
}
// Takes no arguments, so its record has an empty uri, no QoS, no properties and a null zeb.
__attribute__((visibility("default"))) FactoryCall* generated_opcua_DataEntity_testmap_Thing() {
    return new FactoryCall{"DataEntity", "", 0, {}, nullptr};
}
}
