#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace tulvane::platform {
namespace {

TEST(Printable, ReplacesWhatATerminalWouldActOn) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain label", "plain label"},
        {"tab\tnew\nline\x1b[2J\x7f", "tab?new?line?[2J?"},
        // C1 controls: CSI as a character, and as a bare byte.
        {"\xc2\x9b"
         "2J",
         "?2J"},
        {"\x9b"
         "2J \x85 \x80\x9f",
         "?2J ? ??"},
        {"\xc2\x80 \xc2\x9f \xc2\xa0", "? ? \xc2\xa0"},
        // Bidirectional embeddings, overrides and isolates; the marks beside
        // them are left.
        {"\xe2\x80\xaa \xe2\x80\xae \xe2\x81\xa6 \xe2\x81\xa9", "? ? ? ?"},
        {"\xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xe2\x80\x8f",
         "\xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xe2\x80\x8f"},
        {"caf\xc3\xa9 \xf0\x9f\x94\x91", "caf\xc3\xa9 \xf0\x9f\x94\x91"},
        // Outside valid UTF-8 only the bytes of C1 go; a Latin-1 label stays.
        {"caf\xe9 \xff\xa0", "caf\xe9 \xff\xa0"},
        // A broken sequence is taken byte by byte: what follows a bad lead
        // byte is still read, and an overlong form hides nothing.
        {"\xe2\xc2\x9b", "\xe2?"},
        {"\xe2\x80", "\xe2?"},
        {"\xc0\x9b\xe0\x82\x9b", "\xc0?\xe0??"},
        {"\xf0\x82\x80\xae", "\xf0??\xae"},
        {"\xed\xa0\x80", "\xed\xa0?"},
        {std::string("nul\0byte", 8), "nul?byte"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable(c.text), c.shown) << testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace tulvane::platform
