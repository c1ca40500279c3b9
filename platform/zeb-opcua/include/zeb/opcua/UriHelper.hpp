#pragma once

// URIs of the OPC UA transport.
//
// An entity URI is the server's endpoint followed by a fragment of node ids:
//
//     opc.tcp://<host>[:<port>][/<path>]#<node id>[,<node id>...]
//
// The endpoint is "opc.tcp://" + authority + path. Each node id is written
// in OPC UA's standard text form (ns=1;s=Name, ns=2;i=42, ns=1;g=<guid>,
// ns=1;b=<base64>) and percent-decoded before it is parsed, so a comma or any
// other reserved character inside a string identifier is written %2C etc.
// A publish/subscribe URI names one node per member of the structure; a
// request/reply URI names a pair (object node id, method node id) per method.

#include <string>
#include <string_view>
#include <vector>

#include <zeb/export.hpp>
#include <zeb/opcua/UaCpp.hpp>

namespace orv::zeb::opcua {

class ZEB_API UriHelper {
public:
    /// True when `uri` has the form above: scheme opc.tcp, a host, no query,
    /// and a fragment of one or more node ids that all parse.
    static bool isPubSubUri(std::string const& uri);
    /// The same form: the pairing of the node ids is checked by the client.
    static bool isReqResUri(std::string const& uri);
    /// "opc.tcp://" + authority + path of `uri`.
    static std::string endpoint(std::string const& uri);
    /// One spelling of an endpoint "opc.tcp://host[:port][/path]": host in
    /// lower case, the port always given (4840 by default), no trailing
    /// '/'. Throws std::invalid_argument for anything else (user
    /// information, a port beyond 65535, a query or a fragment included).
    static std::string normalEndpoint(std::string const& endpoint);
};

}  // namespace orv::zeb::opcua

namespace orv::zeb::opcua::detail {

/// The node ids of the URI's fragment, in URI order. Throws
/// std::invalid_argument when the URI or one of its node ids is malformed.
ZEB_API std::vector<SharedNodeId> getNodeIds(std::string const& uri);

/// `text` for a message: bytes outside printable ASCII as \xNN, and cut
/// after `limit` bytes with a note of the whole length.
ZEB_API std::string printable(std::string_view text, std::size_t limit = 200);

/// The standard text form of a node id, e.g. "ns=1;s=M2FloatVector6".
ZEB_API std::string nodeIdToString(UA_NodeId const& nodeId);

}  // namespace orv::zeb::opcua::detail
