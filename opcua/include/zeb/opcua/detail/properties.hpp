#pragma once

#include <stdexcept>
#include <string>

#include <boost/lexical_cast.hpp>

#include <zeb/zeb.hpp>

namespace orv::zeb::opcua::detail {

/// The property `key` converted to T (bool or int), or `defaultValue` when
/// the properties do not hold the key. A value that does not convert throws
/// std::runtime_error naming the key and the value.
template <class T>
T getZebProperty(orv::zeb::Zeb::Properties const& properties, std::string const& key, T const& defaultValue) {
    auto const found = properties.find(key);
    if (found == properties.end()) return defaultValue;
    try {
        return boost::lexical_cast<T>(std::string(found->second.c_str()));
    } catch (boost::bad_lexical_cast const&) {
        throw std::runtime_error("invalid value for ZEB property \"" + key + "\": " + found->second);
    }
}

}  // namespace orv::zeb::opcua::detail
