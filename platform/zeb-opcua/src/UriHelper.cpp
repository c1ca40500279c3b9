/*
 * Checks and parses opc.tcp URIs. An entity URI names one or more node ids in its fragment,
 * separated by commas; an endpoint URI has no fragment. parseOpcTcp checks the shared parts:
 * scheme, host, no user info, no query, port range, and the fragment by kind. parse then splits
 * the fragment, refuses empty ids and out-of-range numbers, and has open62541 parse each id. The
 * URI tests, getNodeIds and normalEndpoint all build on those two functions, and printable renders
 * the input safely in every error message.
 */
#include <zeb/opcua/UriHelper.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <network/uri.hpp>

namespace orv::zeb::opcua {

namespace {

using detail::printable;

constexpr char scheme[] = "opc.tcp";
constexpr char separator = ',';
constexpr std::uint16_t defaultPort = 4840;

bool isOpcTcp(network::uri const& uri) {
    std::string s = uri.scheme();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s == scheme;
}

// The value of an all-digit text, or nothing when it is not one or exceeds
// `max`.
std::optional<std::uint64_t> number(std::string_view digits, std::uint64_t max) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checking after every digit keeps the value at most max*10+9, which cannot overflow 64
        // bits for the limits used here; "65536" against 0xFFFF fails on its last digit.
        if (value > max) return std::nullopt;
    }
    return value;
}

// open62541 reads numbers in node ids modulo their width, so that an
// out-of-range namespace or identifier would name another node: refuse them
// here.
void checkNumbers(std::string_view id, std::string const& text) {
    std::string_view rest = id;
    // For "ns=2;i=5", namespace "2" is checked and rest becomes "i=5"; "ns=70000;i=1", or a
    // namespace with no ';', is refused.
    if (rest.substr(0, 3) == "ns=") {
        auto const end = rest.find(';');
        if (end == std::string_view::npos || !number(rest.substr(3, end - 3), 0xFFFF))
            throw std::invalid_argument("invalid namespace index in node id \"" + printable(id) +
                                        "\" in URI: " + printable(text));
        rest = rest.substr(end + 1);
    }
    // Only numeric identifiers are range-checked; other identifier kinds go to open62541
    // unchanged.
    if (rest.substr(0, 2) == "i=" && !number(rest.substr(2), 0xFFFFFFFF))
        throw std::invalid_argument("invalid numeric identifier in node id \"" + printable(id) +
                                    "\" in URI: " + printable(text));
}

// The parts of an opc.tcp URI every entity URI and endpoint must have
// right; throws std::invalid_argument.
network::uri parseOpcTcp(std::string const& text, bool entity) {
    network::uri const uri(text);  // throws network::uri_syntax_error
    if (!isOpcTcp(uri)) throw std::invalid_argument("not an opc.tcp URI: " + printable(text));
    if (!uri.has_authority() || uri.host().empty())
        throw std::invalid_argument("URI has no host: " + printable(text));
    if (uri.has_user_info()) throw std::invalid_argument("URI must not have user information: " + printable(text));
    // A URI without a port passes; a port that is present must be all digits, 0 to 65535.
    if (!uri.port().empty() && !number(uri.port(), 0xFFFF))
        throw std::invalid_argument("URI has an invalid port: " + printable(text));
    if (uri.has_query()) throw std::invalid_argument("URI must not have a query: " + printable(text));
    if (entity) {
        if (uri.fragment().empty()) throw std::invalid_argument("URI names no node: " + printable(text));
        // The fragment is everything after the first '#', so a later '#' is refused instead of
        // becoming part of a node id.
        if (uri.fragment().find('#') != std::string::npos)
            throw std::invalid_argument("URI has more than one fragment: " + printable(text));
    } else if (uri.has_fragment()) {
        throw std::invalid_argument("an endpoint has no fragment: " + printable(text));
    }
    return uri;
}

// The node ids of an entity URI, or an exception naming what is wrong.
std::vector<detail::SharedNodeId> parse(std::string const& text) {
    network::uri const uri = parseOpcTcp(text, true);
    std::vector<detail::SharedNodeId> nodeIds;
    std::string const& fragment = uri.fragment();
    std::size_t begin = 0;
    for (;;) {
        // For fragment "i=1,ns=2;s=a" the first id is "i=1"; then find returns npos, end becomes
        // the size, "ns=2;s=a" is taken, and the loop stops. A trailing comma gives an empty id,
        // which is refused.
        std::size_t const end = std::min(fragment.find(separator, begin), fragment.size());
        // Each id is decoded after splitting, so an encoded comma stays inside its id.
        std::string const id = network::uri::decode(std::string_view(fragment).substr(begin, end - begin));
        if (id.empty()) throw std::invalid_argument("URI has an empty node id: " + printable(text));
        checkNumbers(id, text);
        auto nodeId = detail::SharedNodeId::adopt(detail::uaNew<UA_NodeId>());
        // The UA_String views id's bytes without copying; id lives until the parse returns.
        UA_String const textId{id.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(id.data()))};
        if (UA_NodeId_parse(nodeId.get(), textId) != UA_STATUSCODE_GOOD)
            throw std::invalid_argument("invalid node id \"" + printable(id) + "\" in URI: " + printable(text));
        nodeIds.push_back(std::move(nodeId));
        if (end == fragment.size()) break;
        begin = end + 1;
    }
    return nodeIds;
}

}  // namespace

bool UriHelper::isPubSubUri(std::string const& uri) {
    try {
        // Any exception, including the URI library's syntax error, means the text is not an entity
        // URI.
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
    // No validation here: authority (user info and port as written) and path are kept, query and
    // fragment are dropped, and the scheme is always written as opc.tcp.
    return "opc.tcp://" + uri.authority() + uri.path();
}

std::string UriHelper::normalEndpoint(std::string const& text) {
    network::uri const uri = parseOpcTcp(text, false);
    std::string host = uri.host();
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string path = uri.path();
    while (!path.empty() && path.back() == '/') path.pop_back();
    std::string const port = uri.port().empty() ? std::to_string(defaultPort) : std::to_string(*number(uri.port(), 0xFFFF));
    return std::string(scheme) + "://" + host + ":" + port + path;
}

}  // namespace orv::zeb::opcua

namespace orv::zeb::opcua::detail {

std::vector<SharedNodeId> getNodeIds(std::string const& uri) {
    return parse(uri);
}

std::string printable(std::string_view text, std::size_t limit) {
    static char const hex[] = "0123456789abcdef";
    std::string result;
    std::size_t const shown = std::min(text.size(), limit);
    // The 16 extra bytes cover most of the truncation suffix; escapes can still make the string
    // grow.
    result.reserve(shown + 16);
    for (std::size_t i = 0; i < shown; ++i) {
        auto const c = static_cast<unsigned char>(text[i]);
        // Printable ASCII is kept; any other byte becomes a lowercase escape, such as 0x0A as
        // "\x0a".
        if (c >= 0x20 && c < 0x7F) {
            result += static_cast<char>(c);
        } else {
            result += "\\x";
            result += hex[c >> 4];
            result += hex[c & 0xF];
        }
    }
    // With limit 4, "abcdefg" becomes "abcd... (7 bytes)".
    if (shown < text.size()) result += "... (" + std::to_string(text.size()) + " bytes)";
    return result;
}

std::string nodeIdToString(UA_NodeId const& nodeId) {
    UA_String text = UA_STRING_NULL;
    // Every print failure is reported as std::bad_alloc.
    if (UA_NodeId_print(&nodeId, &text) != UA_STATUSCODE_GOOD) throw std::bad_alloc();
    std::string result(reinterpret_cast<char const*>(text.data), text.length);
    // The buffer UA_NodeId_print allocated is released once copied into result.
    UA_String_clear(&text);
    return result;
}

}  // namespace orv::zeb::opcua::detail
