#include <network/uri.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

struct GoodUri {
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

class UriParsing : public ::testing::TestWithParam<GoodUri> {};

TEST_P(UriParsing, SplitsTheTextIntoItsParts) {
    auto const& c = GetParam();
    network::uri const u(c.text);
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

INSTANTIATE_TEST_SUITE_P(
    Table, UriParsing,
    ::testing::Values(
        GoodUri{"opc.tcp://localhost:4840#ns=1;s=M2FloatVector6", "opc.tcp", "localhost:4840", "localhost", "4840", "",
                false, "", true, "ns=1;s=M2FloatVector6"},
        GoodUri{"opc.tcp://127.0.0.1:48010/server/path#ns=2;i=42", "opc.tcp", "127.0.0.1:48010", "127.0.0.1",
                "48010", "/server/path", false, "", true, "ns=2;i=42"},
        GoodUri{"opc.tcp://host#ns=1;s=A%20B", "opc.tcp", "host", "host", "", "", false, "", true, "ns=1;s=A%20B"},
        GoodUri{"opc.tcp://user@[::1]:4840/x?q=1#f", "opc.tcp", "user@[::1]:4840", "[::1]", "4840", "/x", true, "q=1",
                true, "f"},
        GoodUri{"opc.tcp://host:4840", "opc.tcp", "host:4840", "host", "4840", "", false, "", false, ""},
        GoodUri{"opc.tcp://host/#", "opc.tcp", "host", "host", "", "/", false, "", true, ""},
        GoodUri{"urn:m2:mirror", "urn", "", "", "", "m2:mirror", false, "", false, ""}));

class UriRejection : public ::testing::TestWithParam<char const*> {};

TEST_P(UriRejection, ThrowsAnInvalidArgument) {
    std::string const text = GetParam();
    try {
        network::uri const u(text);
        FAIL() << "accepted: " << text;
    } catch (network::uri_syntax_error const& e) {
        // Catchable as std::invalid_argument, the type callers rely on.
        std::invalid_argument const& base = e;
        EXPECT_NE(std::string(base.what()).find(text), std::string::npos) << base.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UriRejection,
                         ::testing::Values("", "no scheme", "//host:4840#ns=1;s=x", "opc.tcp://host:port#x",
                                           "opc tcp://host", "opc.tcp://ho st/#x",
                                           "opc.tcp://host/%zz", "1opc://host"));

TEST(Uri, DefaultIsEmpty) {
    network::uri const u;
    EXPECT_TRUE(u.empty());
    EXPECT_EQ(u.string(), "");
}

TEST(Uri, EqualityComparesTheText) {
    EXPECT_EQ(network::uri("opc.tcp://a#x"), network::uri("opc.tcp://a#x"));
    EXPECT_NE(network::uri("opc.tcp://a#x"), network::uri("opc.tcp://a#y"));
}

TEST(Uri, DecodeTable) {
    EXPECT_EQ(network::uri::decode("ns=1;s=A%20B"), "ns=1;s=A B");
    EXPECT_EQ(network::uri::decode("%2C%3b%25"), ",;%");
    EXPECT_EQ(network::uri::decode(""), "");
    EXPECT_EQ(network::uri::decode("plain"), "plain");
    EXPECT_EQ(network::uri::decode("a%00b"), std::string("a\0b", 3));
    EXPECT_THROW(network::uri::decode("%"), network::uri_syntax_error);
    EXPECT_THROW(network::uri::decode("%4"), network::uri_syntax_error);
    EXPECT_THROW(network::uri::decode("%G0"), network::uri_syntax_error);
}

}  // namespace
