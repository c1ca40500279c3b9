/*
 * Tests network::uri parsing against a table of URIs that must split into the expected components
 * and a table of texts that must be refused. It also checks the default value, equality and
 * percent-decoding. Each row carries a name for CaseName, and PrintTo renders the row in gtest's
 * failure output. A refused text must raise uri_syntax_error, catchable as std::invalid_argument,
 * with the text in its message.
 */
#include <network/uri.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include <case_names.hpp>

namespace {

using m2test::quoted;

// hasQuery and hasFragment are needed because query() and fragment() give "" for an absent part as
// well as an empty one, as the EmptyFragment row shows.
struct GoodUri {
    char const* name;
    char const* text;
    char const* scheme;
    char const* authority;
    char const* host;
    char const* port;
    char const* path;
    bool hasQuery;
    char const* query;
    bool hasFragment;
    char const* fragment;
};

// An absent query or fragment prints as none, which keeps it apart from an empty one.
void PrintTo(GoodUri const& c, std::ostream* os) {
    *os << quoted(c.text) << " scheme " << quoted(c.scheme) << " authority " << quoted(c.authority) << " host "
        << quoted(c.host) << " port " << quoted(c.port) << " path " << quoted(c.path) << " query "
        << (c.hasQuery ? quoted(c.query) : "none") << " fragment " << (c.hasFragment ? quoted(c.fragment) : "none");
}

class UriParsing : public ::testing::TestWithParam<GoodUri> {};

TEST_P(UriParsing, SplitsTheTextIntoItsParts) {
    auto const& c = GetParam();
    network::uri const u(c.text);
    // string() must give back the exact text it was built from.
    EXPECT_EQ(u.string(), c.text);
    EXPECT_EQ(u.scheme(), c.scheme);
    EXPECT_EQ(u.authority(), c.authority);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.path(), c.path);
    EXPECT_EQ(u.has_query(), c.hasQuery);
    EXPECT_EQ(u.query(), c.query);
    EXPECT_EQ(u.has_fragment(), c.hasFragment);
    EXPECT_EQ(u.fragment(), c.fragment);
}

// The rows show that the fragment stays percent-encoded. The authority keeps the user part and
// port. An IPv6 host keeps its brackets. A URN has no authority and gets everything after "urn:"
// as its path.
INSTANTIATE_TEST_SUITE_P(
    Table, UriParsing,
    ::testing::Values(
        GoodUri{"HostPortAndNode", "opc.tcp://localhost:4840#ns=1;s=M2FloatVector6", "opc.tcp", "localhost:4840",
                "localhost", "4840", "", false, "", true, "ns=1;s=M2FloatVector6"},
        GoodUri{"WithPath", "opc.tcp://127.0.0.1:48010/server/path#ns=2;i=42", "opc.tcp", "127.0.0.1:48010",
                "127.0.0.1", "48010", "/server/path", false, "", true, "ns=2;i=42"},
        GoodUri{"FragmentStaysEncoded", "opc.tcp://host#ns=1;s=A%20B", "opc.tcp", "host", "host", "", "", false, "",
                true, "ns=1;s=A%20B"},
        GoodUri{"UserIpv6QueryAndFragment", "opc.tcp://user@[::1]:4840/x?q=1#f", "opc.tcp", "user@[::1]:4840",
                "[::1]", "4840", "/x", true, "q=1", true, "f"},
        GoodUri{"NoFragment", "opc.tcp://host:4840", "opc.tcp", "host:4840", "host", "4840", "", false, "", false,
                ""},
        GoodUri{"EmptyFragment", "opc.tcp://host/#", "opc.tcp", "host", "host", "", "/", false, "", true, ""},
        GoodUri{"UrnWithoutAuthority", "urn:m2:mirror", "urn", "", "", "", "m2:mirror", false, "", false, ""}),
    m2test::CaseName());

struct BadUri {
    char const* name;
    char const* text;
};

void PrintTo(BadUri const& c, std::ostream* os) {
    *os << quoted(c.text);
}

class UriRejection : public ::testing::TestWithParam<BadUri> {};

TEST_P(UriRejection, ThrowsAnInvalidArgument) {
    std::string const text = GetParam().text;
    try {
        // Building the uri must throw; reaching FAIL means the text was accepted.
        network::uri const u(text);
        FAIL() << "accepted: " << text;
    } catch (network::uri_syntax_error const& e) {
        // Catchable as std::invalid_argument, the type callers rely on.
        std::invalid_argument const& base = e;
        // The message must contain the refused text itself.
        EXPECT_NE(std::string(base.what()).find(text), std::string::npos) << base.what();
    }
}

// A relative reference is refused for lacking a scheme. Also refused: a non-numeric port, blanks
// in the scheme or host, a bad percent escape, and a scheme that starts with a digit.
INSTANTIATE_TEST_SUITE_P(Table, UriRejection,
                         ::testing::Values(BadUri{"Empty", ""}, BadUri{"NoScheme", "no scheme"},
                                           BadUri{"RelativeReference", "//host:4840#ns=1;s=x"},
                                           BadUri{"PortNotANumber", "opc.tcp://host:port#x"},
                                           BadUri{"BlankInScheme", "opc tcp://host"},
                                           BadUri{"BlankInHost", "opc.tcp://ho st/#x"},
                                           BadUri{"BadPercentEncoding", "opc.tcp://host/%zz"},
                                           BadUri{"SchemeStartsWithADigit", "1opc://host"}),
                         m2test::CaseName());

TEST(Uri, DefaultIsEmpty) {
    network::uri const u;
    EXPECT_TRUE(u.empty());
    EXPECT_EQ(u.string(), "");
}

TEST(Uri, EqualityComparesTheText) {
    // Texts that differ only in their fragment compare unequal.
    EXPECT_EQ(network::uri("opc.tcp://a#x"), network::uri("opc.tcp://a#x"));
    EXPECT_NE(network::uri("opc.tcp://a#x"), network::uri("opc.tcp://a#y"));
}

TEST(Uri, DecodeTable) {
    EXPECT_EQ(network::uri::decode("ns=1;s=A%20B"), "ns=1;s=A B");
    EXPECT_EQ(network::uri::decode("%2C%3b%25"), ",;%");
    EXPECT_EQ(network::uri::decode(""), "");
    EXPECT_EQ(network::uri::decode("plain"), "plain");
    // %00 decodes to an embedded NUL, so the expected value is built with an explicit length of 3.
    EXPECT_EQ(network::uri::decode("a%00b"), std::string("a\0b", 3));
    // A lone or truncated escape, and a non-hex digit, throw uri_syntax_error instead of passing
    // through.
    EXPECT_THROW(network::uri::decode("%"), network::uri_syntax_error);
    EXPECT_THROW(network::uri::decode("%4"), network::uri_syntax_error);
    EXPECT_THROW(network::uri::decode("%G0"), network::uri_syntax_error);
}

}  // namespace
