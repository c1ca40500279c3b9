// Input the transport must refuse rather than guess at: node ids whose
// numbers would wrap, URIs with parts an OPC UA endpoint has no use for,
// library names that are paths, and texts too long or too strange for a
// message; and the spellings of one endpoint that must share one client.

#include <zeb/opcua/OpcUaZeb.hpp>
#include <zeb/opcua/UriHelper.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <m2server/PackageServer.hpp>

namespace {

using namespace orv::zeb::opcua;
using namespace orv::zeb::opcua::detail;

// A URI that must be refused, with the reason that SCOPED_TRACE shows when its row fails.
struct Refused {
    char const* uri;
    char const* why;
};

// Every row must make isPubSubUri false and getNodeIds throw. The number rows are ones that would
// pass if wrapped into a narrower type: 65537 taken mod 2^16 is 1, and 4294967297 taken mod 2^32
// is also 1.
TEST(StrictUris, OutOfRangeNumbersAndSuperfluousPartsAreMalformed) {
    Refused const table[] = {
        {"opc.tcp://h#ns=65536;s=M2FloatValue0", "namespace one past 16 bits"},
        {"opc.tcp://h#ns=65537;s=M2FloatValue0", "namespace that wraps to 1"},
        {"opc.tcp://h#ns=4294967297;s=M2FloatValue0", "namespace that wraps at 32 bits"},
        {"opc.tcp://h#ns=18446744073709551617;s=M2FloatValue0", "namespace beyond 64 bits"},
        {"opc.tcp://h#ns=-1;s=A", "negative namespace"},
        {"opc.tcp://h#ns=;s=A", "empty namespace"},
        {"opc.tcp://h#ns=1;i=4294967296", "identifier one past 32 bits"},
        {"opc.tcp://h#ns=1;i=99999999999", "identifier that wraps"},
        {"opc.tcp://h#i=-1", "negative identifier"},
        {"opc.tcp://h#ns=1;i=", "empty identifier"},
        {"opc.tcp://user:pw@h:4840#ns=1;s=A", "user information"},
        {"opc.tcp://@h:4840#ns=1;s=A", "empty user information"},
        {"opc.tcp://h:65536#ns=1;s=A", "port beyond 16 bits"},
        {"opc.tcp://h:99999999999#ns=1;s=A", "port beyond any width"},
        {"opc.tcp://h#ns=1;s=A#ns=1;s=B", "second fragment"},
    };
    for (auto const& c : table) {
        // Names the row, so a failure shows which URI and reason were accepted.
        SCOPED_TRACE(std::string(c.why) + ": " + c.uri);
        EXPECT_FALSE(UriHelper::isPubSubUri(c.uri));
        EXPECT_THROW(getNodeIds(c.uri), std::invalid_argument);
    }
}

// These are the largest values that fit: 65535 for a 16-bit namespace or port, and 4294967295 for
// a 32-bit identifier. The test before shows that one more than each is refused. Namespace 0
// prints with no "ns=" part.
TEST(StrictUris, NumbersAtTheirLimitsStillParse) {
    EXPECT_EQ(nodeIdToString(*getNodeIds("opc.tcp://h#ns=65535;s=A").at(0)), "ns=65535;s=A");
    EXPECT_EQ(nodeIdToString(*getNodeIds("opc.tcp://h#ns=1;i=4294967295").at(0)), "ns=1;i=4294967295");
    EXPECT_EQ(nodeIdToString(*getNodeIds("opc.tcp://h:65535#i=0").at(0)), "i=0");
}

TEST(StrictUris, MessagesStayShortAndShowEveryByte) {
    // 16 << 20 is 16,777,216 copies of 'a'. The message must stay under 2000 characters, yet still
    // give the length through its "bytes)" text.
    std::string const huge = "opc.tcp://h#ns=1;x=" + std::string(16 << 20, 'a');
    try {
        getNodeIds(huge);
        FAIL() << "no exception";
    } catch (std::invalid_argument const& e) {
        EXPECT_LT(std::string(e.what()).size(), 2000u);
        EXPECT_NE(std::string(e.what()).find("bytes)"), std::string::npos) << "says how long it was";
    }
    try {
        // %00 decodes to a NUL byte. The message must show it as \x00 and not cut the text short
        // at that byte.
        getNodeIds("opc.tcp://h#ns=1;x=before%00after");
        FAIL() << "no exception";
    } catch (std::invalid_argument const& e) {
        std::string const message = e.what();
        EXPECT_NE(message.find("before\\x00after"), std::string::npos) << message;
    }
    // printable writes tab (0x09) and DEL (0x7f) as \x plus two hex digits and leaves ordinary
    // characters as they are.
    EXPECT_EQ(printable("a\tb\x7f"), "a\\x09b\\x7f");
}

// Two texts of one endpoint that normalEndpoint must map to the same string.
struct Spellings {
    char const* a;
    char const* b;
};

TEST(Endpoints, EverySpellingOfOneEndpointIsOne) {
    // The rows cover these cases: a trailing slash is dropped, a missing port becomes 4840, scheme
    // and host are compared without case, repeated trailing slashes go, and leading zeros of a
    // port go.
    Spellings const same[] = {
        {"opc.tcp://127.0.0.1:4840", "opc.tcp://127.0.0.1:4840/"},
        {"opc.tcp://127.0.0.1:4840", "opc.tcp://127.0.0.1"},
        {"opc.tcp://Host:4840", "OPC.TCP://host:4840"},
        {"opc.tcp://h:4840/path", "opc.tcp://h:4840/path//"},
        {"opc.tcp://h:0004840", "opc.tcp://h:4840"},
    };
    for (auto const& s : same) {
        SCOPED_TRACE(std::string(s.a) + " vs " + s.b);
        EXPECT_EQ(UriHelper::normalEndpoint(s.a), UriHelper::normalEndpoint(s.b));
    }
    // The host is lowered but the path keeps its case, and the default port 4840 is written out.
    EXPECT_EQ(UriHelper::normalEndpoint("opc.tcp://Host/Path/"), "opc.tcp://host:4840/Path");
    EXPECT_NE(UriHelper::normalEndpoint("opc.tcp://h:1"), UriHelper::normalEndpoint("opc.tcp://h:2"));
    // These throw: user information, a port over 65535, a query, a fragment and any scheme but
    // opc.tcp.
    for (char const* bad : {"opc.tcp://u@h:1", "opc.tcp://h:70000", "opc.tcp://h:1?q", "opc.tcp://h:1#x", "http://h:1"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(UriHelper::normalEndpoint(bad), std::invalid_argument);
    }
}

// Three spellings of one endpoint must give the same shared client. The weak_ptr watches it
// without keeping it alive, so expired() after the three resets shows that zeb keeps no owning
// reference of its own.
TEST(Endpoints, OneClientPerEndpointOnlyWhileItIsUsed) {
    m2server::PackageServer server;
    auto zeb = OpcUaZeb::create();
    auto const port = std::to_string(server.port());
    auto a = zeb->getClient("opc.tcp://127.0.0.1:" + port, {});
    auto b = zeb->getClient("opc.tcp://127.0.0.1:" + port + "/", {});
    auto c = zeb->getClient("OPC.TCP://127.0.0.1:" + port + "//", {});
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    std::weak_ptr<OpcUaClient> const watch = a;
    a.reset();
    b.reset();
    c.reset();
    // The last user gone, the client (and its thread and connection) is too.
    EXPECT_TRUE(watch.expired());
    // Once the old client is gone, asking again makes a new one.
    auto again = zeb->getClient("opc.tcp://127.0.0.1:" + port, {});
    EXPECT_NE(again, nullptr);
}

// Each bad value must throw invalid_argument with the property name in its message. The bad values
// are empty, zero, negative, fractional, not a number, led by a blank, and too large. A plain 25
// is accepted.
TEST(Endpoints, TheBacklogPropertiesAreCheckedWhenTheClientIsMade) {
    auto zeb = OpcUaZeb::create();
    for (char const* property : {OpcUaZeb::maxOutstandingProperty, OpcUaZeb::maxWaitingValuesProperty}) {
        for (char const* bad : {"", "0", "-5", "1.5", "abc", " 7", "9999999999"}) {
            SCOPED_TRACE(std::string(property) + "=" + bad);
            try {
                zeb->getClient("opc.tcp://127.0.0.1:1", {{property, bad}});
                ADD_FAILURE() << "accepted";
            } catch (std::invalid_argument const& e) {
                EXPECT_NE(std::string(e.what()).find(property), std::string::npos) << e.what();
            }
        }
        EXPECT_NE(zeb->getClient("opc.tcp://127.0.0.1:1", {{property, "25"}}), nullptr);
    }
}

TEST(MappingLibraries, OnlyPlainNamesAreLookedFor) {
    auto zeb = OpcUaZeb::create();
    // Names with a path separator, a parent directory, a leading dot, a newline, or no text at all
    // must be refused.
    for (char const* bad : {"../m2", "/tmp/m2", "m2/x", "", ".hidden", "m2\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(zeb->createDataEntity(bad, "m2Types_M2FloatValue0"), std::invalid_argument);
    }
}

}  // namespace
