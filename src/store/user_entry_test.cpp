#include "store/user_entry.h"

#include <gtest/gtest.h>

#include <string>

namespace tulvane {
namespace {

TEST(Utf8, WellFormedAndMalformed) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"tester", true},
        {"j\xc3\xbcrgen", true},     // U+00FC
        {"\xe2\x82\xac", true},      // U+20AC
        {"\xf0\x9f\x94\x91", true},  // U+1F511
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xc3", false},             // cut short
        {"\xe2\x82", false},
        {"\x80", false},              // continuation without a lead
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xff", false},
        {"ok\xc3\x28", false},  // bad continuation
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace tulvane
