/*
 * Checks how getZebProperty turns a property's text into a bool or an int, case by case from
 * tables run as gtest parameterized suites named by m2test::CaseName. An accepted text must
 * convert to its value; a refused one must throw std::runtime_error whose message names both the
 * key and the text; an absent key must give the caller's default. The PrintTo overloads let gtest
 * describe each case in its failure output.
 */
#include <zeb/opcua/detail/properties.hpp>

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include <case_names.hpp>

namespace {

using orv::zeb::opcua::detail::getZebProperty;

// value matters only when accepted is true; name becomes the case's test name.
struct BoolCase {
    char const* name;
    std::string text;
    bool accepted;
    bool value;
};

// gtest finds this overload by argument-dependent lookup because it sits in the same namespace as
// BoolCase.
void PrintTo(BoolCase const& c, std::ostream* os) {
    *os << m2test::quoted(c.text) << (c.accepted ? (c.value ? " is true" : " is false") : " is refused");
}

class BoolProperty : public ::testing::TestWithParam<BoolCase> {};

TEST_P(BoolProperty, ConvertsOrNamesKeyAndValue) {
    auto const& c = GetParam();
    orv::zeb::Zeb::Properties const p{{"opc.ps.usePollSubscriber", c.text}};
    if (c.accepted) {
        // The default is the opposite of the expected value, so a parser that ignored the text and
        // returned the default would fail.
        EXPECT_EQ(getZebProperty<bool>(p, "opc.ps.usePollSubscriber", !c.value), c.value) << c.text;
        return;
    }
    // FAIL returns from the test; any exception other than std::runtime_error escapes the catch
    // and fails the test too.
    try {
        getZebProperty<bool>(p, "opc.ps.usePollSubscriber", false);
        FAIL() << "accepted \"" << c.text << '"';
    } catch (std::runtime_error const& e) {
        EXPECT_EQ(std::string(e.what()), "invalid value for ZEB property \"opc.ps.usePollSubscriber\": " + c.text);
    }
}

// Only a decimal integer equal to 0 or 1 is accepted, with an optional sign and leading zeros;
// "2", "10" and "-1" are refused, as are words and a trailing blank. The "1\0junk" case is built
// with an explicit length of 6 so the NUL and what follows are really in the text, and it is still
// read as 1.
INSTANTIATE_TEST_SUITE_P(
    Table, BoolProperty,
    ::testing::Values(BoolCase{"One", "1", true, true}, BoolCase{"PlusOne", "+1", true, true},
                      BoolCase{"OneWithLeadingZeros", "001", true, true},
                      BoolCase{"PlusOneWithLeadingZeros", "+0001", true, true}, BoolCase{"Zero", "0", true, false},
                      BoolCase{"MinusZero", "-0", true, false}, BoolCase{"PlusZero", "+0", true, false},
                      BoolCase{"Zeros", "000", true, false},
                      BoolCase{"OneThenNulAndJunk", std::string("1\0junk", 6), true, true},
                      BoolCase{"WordTrue", "true", false, false}, BoolCase{"WordFalse", "false", false, false},
                      BoolCase{"WordYes", "yes", false, false}, BoolCase{"Two", "2", false, false},
                      BoolCase{"Ten", "10", false, false}, BoolCase{"MinusOne", "-1", false, false},
                      BoolCase{"TrailingBlank", "1 ", false, false}, BoolCase{"Empty", "", false, false}),
    m2test::CaseName());

struct IntCase {
    char const* name;
    std::string text;
    bool accepted;
    int value;
};

void PrintTo(IntCase const& c, std::ostream* os) {
    *os << m2test::quoted(c.text);
    if (c.accepted) {
        *os << " is " << c.value;
    } else {
        *os << " is refused";
    }
}

class IntProperty : public ::testing::TestWithParam<IntCase> {};

TEST_P(IntProperty, ConvertsOrNamesKeyAndValue) {
    auto const& c = GetParam();
    orv::zeb::Zeb::Properties const p{{"opc.ps.pollingPeriodMs", c.text}};
    if (c.accepted) {
        // 1000 is not among the accepted values in the table, so returning the default cannot pass
        // for a conversion.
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

// The int range is kept exactly: 2147483647 and -2147483648 pass, one beyond either end is
// refused. The smallest is written -2147483647 - 1 because 2147483648 alone is not an int literal.
// Blanks on either side, exponents and hexadecimal are all refused.
INSTANTIATE_TEST_SUITE_P(
    Table, IntProperty,
    ::testing::Values(IntCase{"LeadingZeros", "0042", true, 42}, IntCase{"Negative", "-5", true, -5},
                      IntCase{"PlusSign", "+7", true, 7}, IntCase{"Largest", "2147483647", true, 2147483647},
                      IntCase{"Smallest", "-2147483648", true, -2147483647 - 1},
                      IntCase{"AboveLargest", "2147483648", false, 0},
                      IntCase{"BelowSmallest", "-2147483649", false, 0}, IntCase{"SignAlone", "-", false, 0},
                      IntCase{"LeadingBlank", " 1", false, 0}, IntCase{"TrailingBlank", "1 ", false, 0},
                      IntCase{"Exponent", "1e3", false, 0}, IntCase{"Hexadecimal", "0x10", false, 0},
                      IntCase{"Word", "fast", false, 0}, IntCase{"Empty", "", false, 0}),
    m2test::CaseName());

// Keys match case-sensitively: the upper-case key is not the one asked for, so both calls give
// their defaults.
TEST(Properties, AnAbsentKeyGivesTheDefault) {
    orv::zeb::Zeb::Properties const p{{"OPC.PS.POLLINGPERIODMS", "5"}};
    EXPECT_EQ(getZebProperty<int>(p, "opc.ps.pollingPeriodMs", 1000), 1000);
    EXPECT_FALSE(getZebProperty<bool>(p, "opc.ps.usePollSubscriber", false));
}

}  // namespace
