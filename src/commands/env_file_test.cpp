#include "commands/env_file.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tulvane {
namespace {

constexpr EnvLineKind skipped = EnvLineKind::skipped;
constexpr EnvLineKind assignment = EnvLineKind::assignment;
constexpr EnvLineKind malformed = EnvLineKind::malformed;

struct Case {
    std::string line;
    EnvLineKind kind;
    std::string name;
    std::string value;
};

TEST(EnvFile, Lines) {
    const Case cases[] = {
        {"", skipped, "", ""},
        {" \t", skipped, "", ""},
        {"# A=1", skipped, "", ""},
        {"  #A=1", skipped, "", ""},
        {"\r", skipped, "", ""},
        {"A=1", assignment, "A", "1"},
        {"A=1\r", assignment, "A", "1"},
        {"A=", assignment, "A", ""},
        {"A=\"\"", assignment, "A", ""},
        {"A=''", assignment, "A", ""},
        {"  A=1", assignment, "A", "1"},
        {"export A=1", assignment, "A", "1"},
        {"export\t  A=1", assignment, "A", "1"},
        {"export=1", assignment, "export", "1"},
        {"exportA=1", assignment, "exportA", "1"},
        {"A=x=y", assignment, "A", "x=y"},
        {"A=  spaced out \t", assignment, "A", "spaced out"},
        {"A=a#b", assignment, "A", "a#b"},
        {"A=#b", assignment, "A", "#b"},
        {"A=a #b", assignment, "A", "a"},
        {"A=a\t# b c", assignment, "A", "a"},
        {"A= # only a comment", assignment, "A", ""},
        {"A=it's", assignment, "A", "it's"},
        {"A=\" kept  # as is \"", assignment, "A", " kept  # as is "},
        {"A='$HOME \\n \"x\"'", assignment, "A", "$HOME \\n \"x\""},
        {"A=\"x\"  # comment", assignment, "A", "x"},
        {"A=\"x\"#comment", assignment, "A", "x"},
        {"A=  'x'\t\r", assignment, "A", "x"},
        // The name is not judged here.
        {"A B=1", assignment, "A B", "1"},
        {"=1", assignment, "", "1"},
        {"A", malformed, "", ""},
        {"export A", malformed, "", ""},
        {"A=\"open", malformed, "", ""},
        {"A='open\"", malformed, "", ""},
        {"A=\"x\" y", malformed, "", ""},
        {"A='x''y'", malformed, "", ""},
    };
    for (const Case& c : cases) {
        const EnvLine parsed = parse_env_line(c.line);
        EXPECT_EQ(parsed.kind, c.kind) << '"' << c.line << '"';
        EXPECT_EQ(parsed.name, c.name) << '"' << c.line << '"';
        EXPECT_EQ(parsed.value, c.value) << '"' << c.line << '"';
    }
}

// Bytes other than blanks, quotes, '#', '=' and the final carriage return
// pass through unchanged, a zero byte and an inner carriage return included:
// the caller's value rules judge them.
TEST(EnvFile, OtherBytesPassThrough) {
    const std::string line("K=a\0b\rc\xff", 8);
    const EnvLine parsed = parse_env_line(line);
    EXPECT_EQ(parsed.kind, assignment);
    EXPECT_EQ(parsed.value, std::string_view("a\0b\rc\xff", 6));
}

}  // namespace
}  // namespace tulvane
