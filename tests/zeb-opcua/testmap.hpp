#pragma once

// What the test mapping library's factories make: a record of the arguments
// they were called with.

#include <memory>
#include <string>

#include <zeb/opcua/OpcUaZeb.hpp>

struct FactoryCall {
    std::string kind;
    std::string uri;
    std::size_t qosCount = 0;
    orv::zeb::Zeb::Properties properties;
    std::shared_ptr<orv::zeb::opcua::OpcUaZeb> zeb;
};
