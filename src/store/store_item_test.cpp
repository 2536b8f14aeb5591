#include "store/store_item.h"

#include <gtest/gtest.h>

#include <string>

#include "base/names.h"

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

// What set and import store: NAME=VALUE and its terminating zero within the
// kernel's bound for one environment string, besides the rule above.
TEST(StorableEntry, FitsOneEnvironmentString) {
    const std::size_t longest_for_a = max_environment_string_length - 3;
    const std::string name_128(max_name_length, 'N');
    const struct {
        std::string name;
        std::string value;
        bool storable;
    } cases[] = {
        {"A", std::string(longest_for_a, 'v'), true},
        {"A", std::string(longest_for_a + 1, 'v'), false},
        {name_128, std::string(longest_for_a + 1 - max_name_length, 'v'), true},
        {name_128, std::string(longest_for_a + 2 - max_name_length, 'v'), false},
        {"A", "", true},
        {"A", "line\nfeed", false},
    };
    for (const auto& [name, value, storable] : cases) {
        EXPECT_EQ(is_storable_entry(name, value), storable) << name.size() << "+" << value.size();
    }
}

}  // namespace
}  // namespace tulvane
