#include <zeb/opcua/detail/properties.hpp>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using orv::zeb::opcua::detail::getZebProperty;

struct BoolCase {
    std::string text;
    bool accepted;
    bool value;
};

class BoolProperty : public ::testing::TestWithParam<BoolCase> {};

TEST_P(BoolProperty, ConvertsOrNamesKeyAndValue) {
    auto const& c = GetParam();
    orv::zeb::Zeb::Properties const p{{"opc.ps.usePollSubscriber", c.text}};
    if (c.accepted) {
        EXPECT_EQ(getZebProperty<bool>(p, "opc.ps.usePollSubscriber", !c.value), c.value) << c.text;
        return;
    }
    try {
        getZebProperty<bool>(p, "opc.ps.usePollSubscriber", false);
        FAIL() << "accepted \"" << c.text << '"';
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "invalid value for ZEB property \"opc.ps.usePollSubscriber\": " + c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BoolProperty,
    ::testing::Values(BoolCase{"1", true, true}, BoolCase{"+1", true, true}, BoolCase{"001", true, true},
                      BoolCase{"+0001", true, true}, BoolCase{"0", true, false}, BoolCase{"-0", true, false},
                      BoolCase{"+0", true, false}, BoolCase{"000", true, false},
                      BoolCase{std::string("1\0junk", 6), true, true}, BoolCase{"true", false, false},
                      BoolCase{"false", false, false}, BoolCase{"yes", false, false}, BoolCase{"2", false, false},
                      BoolCase{"10", false, false}, BoolCase{"-1", false, false}, BoolCase{"1 ", false, false},
                      BoolCase{"", false, false}));

struct IntCase {
    std::string text;
    bool accepted;
    int value;
};

class IntProperty : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntProperty, ConvertsOrNamesKeyAndValue) {
    auto const& c = GetParam();
    orv::zeb::Zeb::Properties const p{{"opc.ps.pollingPeriodMs", c.text}};
    if (c.accepted) {
        EXPECT_EQ(getZebProperty<int>(p, "opc.ps.pollingPeriodMs", 1000), c.value) << c.text;
        return;
    }
    try {
        getZebProperty<int>(p, "opc.ps.pollingPeriodMs", 1000);
        FAIL() << "accepted \"" << c.text << '"';
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "invalid value for ZEB property \"opc.ps.pollingPeriodMs\": " + c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, IntProperty,
    ::testing::Values(IntCase{"0042", true, 42}, IntCase{"-5", true, -5}, IntCase{"+7", true, 7},
                      IntCase{"2147483647", true, 2147483647}, IntCase{"-2147483648", true, -2147483647 - 1},
                      IntCase{"2147483648", false, 0}, IntCase{"-2147483649", false, 0}, IntCase{"-", false, 0},
                      IntCase{" 1", false, 0}, IntCase{"1 ", false, 0}, IntCase{"1e3", false, 0},
                      IntCase{"0x10", false, 0}, IntCase{"fast", false, 0}, IntCase{"", false, 0}));

TEST(Properties, AnAbsentKeyGivesTheDefault) {
    orv::zeb::Zeb::Properties const p{{"OPC.PS.POLLINGPERIODMS", "5"}};
    EXPECT_EQ(getZebProperty<int>(p, "opc.ps.pollingPeriodMs", 1000), 1000);
    EXPECT_FALSE(getZebProperty<bool>(p, "opc.ps.usePollSubscriber", false));
}

}  // namespace
