#pragma once

// Names and printing of value-parameterized test cases. Each row of a case
// table carries a name of its own, which becomes the test's name, so that
// the names read as what they test and stay the same from build to build;
// PrintTo of each case type shows the row's values in failure messages.

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace m2test {

/// The name generator of a table whose rows have a `name` member.
struct CaseName {
    template <class P>
    std::string operator()(::testing::TestParamInfo<P> const& info) const {
        return info.param.name;
    }
};

/// `text` in double quotes, with quotes, backslashes and bytes that do not
/// print written as escapes (a NUL as \0), so that any text reads the same.
inline std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte == 0) {
            out += "\\0";
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + '"';
}

/// As above; a null pointer is written as null.
inline std::string quoted(char const* text) {
    return text ? quoted(std::string_view(text)) : std::string("null");
}

}  // namespace m2test
