// A program that links the middleware's core and nothing of its transports,
// as the system's users' programs do: the factory loads the transport of a
// URI's scheme by itself, and the program publishes to the package's server
// through opc.tcp.

#include <m2Types/M2.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <memory>
#include <string>

#include <expect.hpp>
#include <m2server/PackageServer.hpp>
#include <zeb/exceptions.hpp>
#include <zeb/ps.hpp>
#include <zeb/typeTraits.hpp>
#include <zeb/zeb.hpp>

namespace {

using namespace std::chrono_literals;
using T = m2Types::M2FloatValue0;

// With RTLD_NOLOAD, dlopen returns a handle only if the library is already loaded, and it still
// adds a reference. That is why the reference is closed again.
bool transportLoaded() {
    void* handle = dlopen("libzeb-opcua.so", RTLD_LAZY | RTLD_NOLOAD);
    if (handle) dlclose(handle);  // only the reference just taken
    return handle != nullptr;
}

TEST(TransportByScheme, OpcTcpLoadsItsTransportAndReachesTheServer) {
    // Precondition: the transport is not yet loaded, so any later load must come from the factory.
    ASSERT_FALSE(transportLoaded()) << "this program must not link the transport";
    m2server::PackageServer server;
    // The fragment names the server node that the published value should reach.
    std::string const uri = server.endpoint() + "#ns=1;s=M2FloatValue0";

    orv::zeb::WexFactory factory;
    auto const zeb = factory.getZeb(uri);
    ASSERT_NE(zeb, nullptr);
    EXPECT_TRUE(transportLoaded());
    // A second factory given the same URI makes its own instance rather than returning this one.
    EXPECT_EQ(orv::zeb::WexFactory().getZeb(uri) == zeb, false) << "each factory makes its own instance";

    // getPublisher returns an untyped pointer, which is cast to Publisher<T>* and owned by the
    // unique_ptr. No QoS and no properties are passed.
    std::unique_ptr<orv::zeb::ps::Publisher<T>> publisher(static_cast<orv::zeb::ps::Publisher<T>*>(
        zeb->getPublisher(orv::zeb::ZebTypeTraits<T, true>::libraryName, orv::zeb::ZebTypeTraits<T, true>::name, uri,
                          {}, {})));
    ASSERT_NE(publisher, nullptr);
    auto sample = publisher->createDataEntity();
    sample->setValue0(2.5f);
    publisher->publish(*sample, 5s);

    // Reading the node back checks that the value arrived as a float holding 2.5.
    auto const value = server.read("M2FloatValue0");
    ASSERT_TRUE(value->hasValue);
    ASSERT_EQ(value->value.type, &UA_TYPES[UA_TYPES_FLOAT]);
    EXPECT_EQ(*static_cast<float const*>(value->value.data), 2.5f);
}

TEST(TransportByScheme, ASchemeWithoutTransportStaysAClearError) {
    orv::zeb::WexFactory factory;
    // The whole message is pinned: the quoted scheme, the URI, and the note that no transport
    // serves it.
    EXPECT_EQ(m2test::messageOf<orv::zeb::ZebException>([&] { factory.getZeb("nobody.here://host#x"); }),
              "no middleware registered for URI scheme \"nobody.here\": nobody.here://host#x (no transport serves it)");
}

TEST(TransportByScheme, OnlyOpcTcpHasATransportLibrary) {
    // The scheme is matched case-insensitively; an unknown scheme gives the empty string.
    EXPECT_EQ(orv::zeb::WexFactory::transportLibraryFile("opc.tcp"), "libzeb-opcua.so");
    EXPECT_EQ(orv::zeb::WexFactory::transportLibraryFile("OPC.TCP"), "libzeb-opcua.so");
    EXPECT_EQ(orv::zeb::WexFactory::transportLibraryFile("nobody.here"), "");
}

}  // namespace
