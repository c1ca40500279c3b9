#include <zeb/opcua/UriHelper.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <network/uri.hpp>

namespace orv::zeb::opcua {

namespace {

constexpr char scheme[] = "opc.tcp";
constexpr char separator = ',';

bool isOpcTcp(network::uri const& uri) {
    std::string s = uri.scheme();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s == scheme;
}

// The node ids of an entity URI, or an exception naming what is wrong.
std::vector<detail::SharedNodeId> parse(std::string const& text) {
    network::uri const uri(text);  // throws network::uri_syntax_error
    if (!isOpcTcp(uri)) throw std::invalid_argument("not an opc.tcp URI: " + text);
    if (!uri.has_authority() || uri.host().empty()) throw std::invalid_argument("URI has no host: " + text);
    if (uri.has_query()) throw std::invalid_argument("URI must not have a query: " + text);
    if (uri.fragment().empty()) throw std::invalid_argument("URI names no node: " + text);

    std::vector<detail::SharedNodeId> nodeIds;
    std::string const& fragment = uri.fragment();
    std::size_t begin = 0;
    for (;;) {
        std::size_t const end = std::min(fragment.find(separator, begin), fragment.size());
        std::string const id = network::uri::decode(std::string_view(fragment).substr(begin, end - begin));
        if (id.empty()) throw std::invalid_argument("URI has an empty node id: " + text);
        auto nodeId = detail::SharedNodeId::adopt(detail::uaNew<UA_NodeId>());
        UA_String const textId{id.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(id.data()))};
        if (UA_NodeId_parse(nodeId.get(), textId) != UA_STATUSCODE_GOOD)
            throw std::invalid_argument("invalid node id \"" + id + "\" in URI: " + text);
        nodeIds.push_back(std::move(nodeId));
        if (end == fragment.size()) break;
        begin = end + 1;
    }
    return nodeIds;
}

}  // namespace

bool UriHelper::isPubSubUri(std::string const& uri) {
    try {
        parse(uri);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

bool UriHelper::isReqResUri(std::string const& uri) {
    return isPubSubUri(uri);
}

std::string UriHelper::endpoint(std::string const& text) {
    network::uri const uri(text);
    return "opc.tcp://" + uri.authority() + uri.path();
}

}  // namespace orv::zeb::opcua

namespace orv::zeb::opcua::detail {

std::vector<SharedNodeId> getNodeIds(std::string const& uri) {
    return parse(uri);
}

std::string nodeIdToString(UA_NodeId const& nodeId) {
    UA_String text = UA_STRING_NULL;
    if (UA_NodeId_print(&nodeId, &text) != UA_STATUSCODE_GOOD) throw std::bad_alloc();
    std::string result(reinterpret_cast<char const*>(text.data), text.length);
    UA_String_clear(&text);
    return result;
}

}  // namespace orv::zeb::opcua::detail
