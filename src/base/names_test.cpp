#include "base/names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tulvane {
namespace {

struct Case {
    std::string text;
    bool valid;
};

// Each rule is asked through both of its forms, a C string and a view; a
// view is judged whole, not up to a zero byte.
template <std::size_t count>
void expect_rule(bool (*of_text)(const char*), bool (*of_view)(std::string_view),
                 const Case (&cases)[count]) {
    for (const Case& c : cases) {
        EXPECT_EQ(of_text(c.text.c_str()), c.valid) << '"' << c.text << '"';
        EXPECT_EQ(of_view(std::string_view(c.text)), c.valid) << '"' << c.text << '"';
    }
    EXPECT_FALSE(of_text(nullptr));
    EXPECT_FALSE(of_view(std::string_view("A\0B", 3)));
}

TEST(NameRules, Namespaces) {
    const Case cases[] = {
        {"work", true},      {"a", true},          {"prod.eu-1", true},
        {"9_x", true},       {"Z.-_9", true},      {std::string(160, 'n'), true},
        {"", false},         {".hidden", false},   {"-x", false},
        {"_x", false},       {"a/b", false},       {"a b", false},
        {"\xc3\xa4", false}, {"a\xc3\xa4", false}, {std::string(161, 'n'), false},
        {"a\x7f", false},    {"a:b", false},       {"a\tb", false},
    };
    expect_rule(is_valid_namespace, is_valid_namespace, cases);
}

TEST(NameRules, Names) {
    const Case cases[] = {
        {"API_TOKEN", true},
        {"_x", true},
        {"x9", true},
        {"_", true},
        {std::string(128, 'N'), true},
        {"", false},
        {"9x", false},
        {"A-B", false},
        {"A.B", false},
        {"-x", false},
        {"--", false},
        {"A B", false},
        {"A\xc3\xa4", false},
        {std::string(129, 'N'), false},
        {"A=B", false},
        {"a\x80", false},
        // The markers' prefix, exactly as they spell it, belongs to them.
        {"_TULVANE_", false},
        {"_TULVANE_NO_UI", false},
        {"_TULVANE_AUTHORIZED_A", false},
        {"_TULVANE", true},
        {"_TULVANEX", true},
        {"_tulvane_x", true},
        {"X_TULVANE_", true},
    };
    expect_rule(is_valid_name, is_valid_name, cases);
}

// The list checks end the process; their tokens and order are observed end
// to end. Here only the lists that must pass.
TEST(NameRules, DistinctListsPass) {
    char a[] = "A", lower_a[] = "a", b[] = "B";
    char* names[] = {a, lower_a, b};
    check_name_list(names);
    check_namespace("work");
}

TEST(NameRulesDeathTest, FirstOffendingNameDecides) {
    char a[] = "A", b[] = "B", bad[] = "9x";
    char* duplicate[] = {a, b, a};
    char* invalid_first[] = {a, bad, a};
    EXPECT_EXIT(check_name_list(duplicate), testing::ExitedWithCode(64),
                "^tulvane_error=name=duplicate\n$");
    EXPECT_EXIT(check_name_list(invalid_first), testing::ExitedWithCode(64),
                "^tulvane_error=name=invalid\n$");
    EXPECT_EXIT(check_namespace(".x"), testing::ExitedWithCode(64),
                "^tulvane_error=namespace=invalid\n$");
}

}  // namespace
}  // namespace tulvane
