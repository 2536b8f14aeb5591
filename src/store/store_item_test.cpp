#include "store/store_item.h"

#include <gtest/gtest.h>

#include <string>

namespace tulvane {
namespace {

// The rule set, import and run share: the edges of its length and each byte
// it refuses, wherever it stands.
TEST(StorableValue, OneLineWithinTheBound) {
    const std::string longest(max_value_length, 'v');
    const struct {
        std::string value;
        bool storable;
    } cases[] = {
        {"", true},
        {"plain value with spaces\tand a tab", true},
        {longest, true},
        {longest + "v", false},
        {std::string("a\0b", 3), false},
        {std::string("\0", 1), false},
        {"line\nfeed", false},
        {"carriage\rreturn", false},
        {"\n", false},
        {"trailing\r", false},
    };
    for (const auto& [value, storable] : cases) {
        EXPECT_EQ(is_storable_value(value), storable) << value.size() << " bytes";
    }
}

}  // namespace
}  // namespace tulvane
