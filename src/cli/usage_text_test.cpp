#include "cli/usage_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tulvane {
namespace {

std::string golden(const char* name) {
    std::ifstream file(std::string(TULVANE_GOLDEN_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Only one of the texts is built into a binary that the end-to-end tests can
// run; the other is held to its golden file here.
TEST(UsageText, EachBuildsTextIsItsGoldenFile) {
    EXPECT_EQ(macos_usage_text, golden("usage-macos.txt"));
    EXPECT_EQ(linux_usage_text, golden("usage.txt"));
}

}  // namespace
}  // namespace tulvane
