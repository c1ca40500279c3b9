/*
 * Tests how WexFactory picks a middleware instance for a URI's scheme. It covers instances
 * registered on one factory, makers registered for every factory through the static
 * registerZebMaker and run lazily once per factory, and the errors for unknown schemes, non-URI
 * text and null registrations. NamedZeb gives each NullZeb a name so that nameOf can tell which
 * instance a lookup returned. The last test checks that Zeb::getDefaultProperties hands out a
 * copy.
 */
#include <zeb/exceptions.hpp>
#include <zeb/zeb.hpp>

#include "null_zeb.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using orv::zeb::WexFactory;
using orv::zeb::Zeb;

// A middleware instance that makes nothing: enough to tell instances apart.
class NamedZeb : public m2test::NullZeb {
public:
    explicit NamedZeb(std::string name, Properties defaults = {})
        : NullZeb(std::move(defaults)), name(std::move(name)) {}

    std::string const name;
};

std::string nameOf(std::shared_ptr<Zeb> const& zeb) {
    // A dynamic_cast to a reference throws std::bad_cast if the instance is not a NamedZeb, so a
    // wrong instance fails the test instead of yielding a bogus name.
    return dynamic_cast<NamedZeb&>(*zeb).name;
}

TEST(WexFactory, PicksTheInstanceRegisteredForTheScheme) {
    WexFactory factory;
    factory.registerZeb("opc.tcp", std::make_shared<NamedZeb>("opcua"));
    factory.registerZeb("dds", std::make_shared<NamedZeb>("dds"));
    // Only the scheme decides the instance; host, port and fragment play no part in the choice.
    EXPECT_EQ(nameOf(factory.getZeb("opc.tcp://localhost:4840#ns=1;s=X")), "opcua");
    EXPECT_EQ(nameOf(factory.getZeb("dds://domain/topic")), "dds");
    // Schemes are case-insensitive.
    EXPECT_EQ(nameOf(factory.getZeb("OPC.TCP://localhost:4840#ns=1;s=X")), "opcua");
}

TEST(WexFactory, ReturnsTheSameInstanceEveryTime) {
    WexFactory factory;
    factory.registerZeb("opc.tcp", std::make_shared<NamedZeb>("opcua"));
    // Two different URIs with the same scheme give the identical shared_ptr, because the factory
    // holds one instance per scheme, not one per URI.
    EXPECT_EQ(factory.getZeb("opc.tcp://a#x"), factory.getZeb("opc.tcp://b:1/p#y"));
}

TEST(WexFactory, AnUnservedSchemeThrowsAZebExceptionNamingIt) {
    WexFactory factory;
    factory.registerZeb("opc.tcp", std::make_shared<NamedZeb>("opcua"));
    try {
        factory.getZeb("nobody.here://host#x");
        FAIL() << "no exception";
    } catch (orv::zeb::ZebException const& e) {
        // The message must contain the scheme inside double quotes, not just the whole URI.
        EXPECT_NE(std::string(e.what()).find("\"nobody.here\""), std::string::npos) << e.what();
    }
}

TEST(WexFactory, TextThatIsNotAUriThrowsInvalidArgument) {
    WexFactory factory;
    factory.registerZeb("opc.tcp", std::make_shared<NamedZeb>("opcua"));
    EXPECT_THROW(factory.getZeb("not a uri"), std::invalid_argument);
    // The empty string counts as non-URI text too; it gets std::invalid_argument, not the
    // ZebException that a well-formed URI with an unserved scheme gets.
    EXPECT_THROW(factory.getZeb(""), std::invalid_argument);
}

TEST(WexFactory, RefusesToRegisterNothing) {
    WexFactory factory;
    EXPECT_THROW(factory.registerZeb("x", nullptr), std::invalid_argument);
    EXPECT_THROW(WexFactory::registerZebMaker("x", nullptr), std::invalid_argument);
}

TEST(WexFactory, AMakerRunsOncePerFactoryWhenItsSchemeIsFirstAsked) {
    // It is static so the captureless maker can reach it, and atomic because the maker may run on
    // several threads.
    static std::atomic<int> made{0};
    WexFactory::registerZebMaker("made.once", [] {
        return std::make_shared<NamedZeb>("made" + std::to_string(++made));
    });
    WexFactory first;
    WexFactory second;
    // Constructing factories runs no maker; a maker runs only when its scheme is first asked for.
    EXPECT_EQ(made.load(), 0);

    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<Zeb>> got(8);
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = first.getZeb("made.once://host#x"); });
    for (auto& t : threads) t.join();
    for (auto const& zeb : got) EXPECT_EQ(zeb, got.front());
    EXPECT_EQ(made.load(), 1);

    // The second factory runs the maker again and gets "made2", a different instance: makers are
    // shared by all factories, but instances are not.
    auto const other = second.getZeb("made.once://host#x");
    EXPECT_NE(other, got.front());
    EXPECT_EQ(made.load(), 2);
}

TEST(WexFactory, AnInstanceOfTheFactoryWinsOverAMaker) {
    WexFactory::registerZebMaker("both", [] { return std::make_shared<NamedZeb>("maker"); });
    WexFactory factory;
    // For the same scheme, an instance registered on the factory is used rather than the maker's
    // product.
    factory.registerZeb("both", std::make_shared<NamedZeb>("own"));
    EXPECT_EQ(nameOf(factory.getZeb("both://h#x")), "own");
}

TEST(WexFactory, AMakerThatMakesNothingIsAnError) {
    // A maker that returns an empty shared_ptr makes getZeb throw ZebException instead of
    // returning null.
    WexFactory::registerZebMaker("empty.maker", [] { return std::shared_ptr<Zeb>(); });
    WexFactory factory;
    EXPECT_THROW(factory.getZeb("empty.maker://h#x"), orv::zeb::ZebException);
}

TEST(Zeb, DefaultPropertiesAreACopy) {
    NamedZeb zeb("z", {{"opc.ps.pollingPeriodMs", "1000"}});
    auto properties = zeb.getDefaultProperties();
    properties["opc.ps.pollingPeriodMs"] = "5";
    properties["extra"] = "1";
    // Changing and adding keys in the returned map leaves the instance's own defaults at their
    // single original entry.
    EXPECT_EQ(zeb.getDefaultProperties(), (Zeb::Properties{{"opc.ps.pollingPeriodMs", "1000"}}));
}

}  // namespace
