/*
 * Checks the package text that every serviceDescription function returns against the package file
 * read by m2test::packageText: its exact bytes, its XML shape and character set, and how many of
 * each element it holds. The last test loads the mapping library and looks up the sync and Async
 * function of each of the 23 interfaces by symbol. It checks that all 46 return equal but separate
 * strings. Since every interface returns the same text, the other tests read it through whichever
 * interface is at hand.
 */
#include <m2Types/M2.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "package_reader.hpp"

namespace {

// Counts non-overlapping matches: each search resumes after the end of the last one, so "aa" is
// found once in "aaa".
std::size_t count(std::string const& text, std::string const& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

TEST(PackageText, IsExactlyThePackageFile) {
    auto const file = m2test::packageText();
    // Asserted first, so a file of the wrong length stops the test before the whole-text compare.
    ASSERT_EQ(file.size(), 10334u);
    EXPECT_EQ(m2Types::OpRpcSystemStop::serviceDescription(), file);
}

TEST(PackageText, HasTheDocumentShape) {
    auto const text = m2Types::WhRpcSetpower::serviceDescription();
    EXPECT_EQ(text.size(), 10334u);
    // rfind from position 0 can only match at 0, so this tests for the prefix.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
    // The last nine characters, the length of "</types>\n".
    EXPECT_EQ(text.substr(text.size() - 9), "</types>\n");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 362);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\t'), std::string::npos);
    // Built with a count so the string holds one NUL; a string literal would end at it.
    EXPECT_EQ(text.find(std::string(1, '\0')), std::string::npos);
    // Only newline and printable ASCII from 0x20 to 0x7e; the checks above give a more pointed
    // message for the common cases.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7f); }));
    EXPECT_EQ(text.find(" \n"), std::string::npos) << "trailing blank";
    EXPECT_NE(text.find("\n<!-- POSITIONING STAGE (PS)-->\n"), std::string::npos);
}

TEST(PackageText, CountsOfEachElement) {
    auto const text = m2Types::AsyncOpRpcSystemStop::serviceDescription();
    EXPECT_EQ(count(text, "<interface "), 23u);
    EXPECT_EQ(count(text, "<method "), 23u);
    EXPECT_EQ(count(text, "<argument "), 80u);
    EXPECT_EQ(count(text, "<struct "), 24u);
    EXPECT_EQ(count(text, "<member "), 24u);
    EXPECT_EQ(count(text, "<!--"), 6u);
    EXPECT_EQ(count(text, "-->"), 6u);
    // Every element is written with an end tag.
    EXPECT_EQ(count(text, "/>"), 0u) << "no empty-element tags";
}

using Description = std::string (*)();

TEST(ServiceDescription, All46ReturnThePackageTextAsIndependentStrings) {
    auto const file = m2test::packageText();
    m2test::Library const library(M2_DOSTIN_LIBRARY);
    auto const names = m2test::packageNames();
    ASSERT_EQ(names.interfaces.size(), 23u);

    std::vector<std::string> results;
    for (auto const& iface : names.interfaces) {
        // For "OpRpcSystemStop" this gives that type and "AsyncOpRpcSystemStop".
        for (auto const& type : {iface, "Async" + iface}) {
            auto* symbol = library.find(m2test::serviceDescriptionSymbol(type));
            ASSERT_NE(symbol, nullptr) << type << "::serviceDescription is not exported";
            // The symbol's address is called as a function that takes nothing and returns the
            // text.
            results.push_back(reinterpret_cast<Description>(symbol)());
            EXPECT_EQ(results.back(), file) << type;
        }
    }
    ASSERT_EQ(results.size(), 46u);

    // Each call hands out its own copy: changing one changes nothing else.
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_NE(results[i].data(), results[0].data());
    // Writing into the first result must leave the second result and a fresh call unchanged.
    results[0][0] = 'X';
    EXPECT_EQ(results[1], file);
    EXPECT_EQ(m2Types::OpRpcSystemStop::serviceDescription(), file);
}

}  // namespace
