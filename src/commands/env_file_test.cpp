#include "commands/env_file.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store_item.h"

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
        {"A=\"a\\\"b\" # c", assignment, "A", "a\\\"b"},
        {"A=\"a\\\\\"", assignment, "A", "a\\\\"},
        {"DEBUG = True", assignment, "DEBUG", "True"},
        {"export A \t=\t'x'", assignment, "A", "x"},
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
        {"A=\"x\\\"", malformed, "", ""},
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

using Values = std::vector<std::pair<std::string, std::string>>;

struct Accepted {
    std::string input;
    Values values;
};

TEST(EnvFile, ReferencesAndEscapes) {
    const std::string mark = "\xEF\xBB\xBF";
    const Accepted cases[] = {
        {"APP_NAME=Laravel\nMAIL_FROM_NAME=\"${APP_NAME}\"\n",
         {{"APP_NAME", "Laravel"}, {"MAIL_FROM_NAME", "Laravel"}}},
        {"U=mm\nP='p$ss'\nDB=mattermost\n"
         "URL=postgres://${U}:${P}@postgres:5432/${DB}?sslmode=disable\n",
         {{"U", "mm"},
          {"P", "p$ss"},
          {"DB", "mattermost"},
          {"URL", "postgres://mm:p$ss@postgres:5432/mattermost?sslmode=disable"}}},
        // The default forms, on an empty and on an unassigned name.
        {"E=\nA=${E:-d}\nB=${E-d}\nC=${UNSET:-d}\nD=\"${UNSET-d e}\"",
         {{"E", ""}, {"A", "d"}, {"B", ""}, {"C", "d"}, {"D", "d e"}}},
        // A set name wins over the word, which is still read.
        {"S=x\nA=${S:-d}\nB=\"${S-\\\"}\"", {{"S", "x"}, {"A", "x"}, {"B", "x"}}},
        {"S=x\nE=\nA=${S:?needed}\nB=${S?needed}\nC=${E?needed}",
         {{"S", "x"}, {"E", ""}, {"A", "x"}, {"B", "x"}, {"C", ""}}},
        {"A=\"${UNSET:-a\\\"b \\$c \\\\}\"", {{"A", "a\"b $c \\"}}},
        // An earlier value is inserted as it is, not read again.
        {"A='${B}'\nC=${A}${A}", {{"A", "${B}"}, {"C", "${B}${B}"}}},
        // Escapes in double quotes only; other backslashes are kept.
        {"A=\"q\\\"q \\\\ \\$HOME C:\\path \\x41 \\'\"",
         {{"A", "q\"q \\ $HOME C:\\path \\x41 \\'"}}},
        {"S=x\nA=\"\\${S}\"\nB=C:\\new\\${S}", {{"S", "x"}, {"A", "${S}"}, {"B", "C:\\new\\x"}}},
        // What stays literal: single quotes, a lone '$', '$' without a brace.
        {"S=x\nA='${S} \\n \\\\'\nB=pa$$w0rd$\nC=\"$S $ {S} $\"\nD=$HOME",
         {{"S", "x"},
          {"A", "${S} \\n \\\\"},
          {"B", "pa$$w0rd$"},
          {"C", "$S $ {S} $"},
          {"D", "$HOME"}}},
        {mark + "DEBUG = True\r\n", {{"DEBUG", "True"}}},
    };
    for (const Accepted& c : cases) {
        const EnvInput read = read_env_input(c.input);
        EXPECT_FALSE(read.fault.has_value()) << c.input;
        EXPECT_EQ(read.assignments, c.values) << c.input;
    }
}

struct Refused {
    std::string input;
    std::size_t line_number;
    InputFault fault;
};

TEST(EnvFile, RefusedLines) {
    constexpr InputFault unset = InputFault::reference_unset;
    constexpr InputFault required = InputFault::reference_required;
    constexpr InputFault unsupported = InputFault::reference_unsupported;
    constexpr InputFault control = InputFault::escape_control;
    const std::string longest(max_value_length, 'v');
    const std::string third(100'000, 'h');
    const std::string mark = "\xEF\xBB\xBF";
    const Refused cases[] = {
        {"A=${UNSET}", 1, unset},
        {"A=1\n\n# later\nB=\"${A}${LATER}\"\nLATER=2", 4, unset},
        {"A=${A}", 1, unset},
        {"E=\nB=${E:?set it}", 2, required},
        {"B=\"${UNSET?}\"", 1, required},
        {"A=1\nB=${A:+x}", 2, unsupported},
        {"A=1\nB=${#A}", 2, unsupported},
        {"A=1\nB=${A:=x}", 2, unsupported},
        {"A=1\nB=${A%x}", 2, unsupported},
        {"A=1\nB=${ A }", 2, unsupported},
        {"A=1\nB=${}", 2, unsupported},
        {"A=1\nB=${1}", 2, unsupported},
        {"A=1\nB=\"${A\"", 2, unsupported},
        {"A=1\nB=${A:-x #y}", 2, unsupported},
        {"A=1\nB=${A:-${A}}", 2, unsupported},
        {"A=1\nB=${A:-a\\}b}", 2, unsupported},
        {"A=1\nB=${A:-\"x\"}", 2, unsupported},
        {"A=\"a\\nb\"", 1, control},
        {"A=1\nB=\"C:\\temp\"", 2, control},
        {"S=x\nA=\"${S:-\\r}\"", 2, control},
        {"A='" + third + "'\nB=${A}${A}${A}", 2, InputFault::value_invalid},
        // Storable, but no command could be given it with its name.
        {"A='" + third + "'\nB=${A}${A}", 2, InputFault::environment_too_large},
        {"A='" + longest + "'", 1, InputFault::environment_too_large},
        {"A=\"a\rb\"", 1, InputFault::value_invalid},
        {"A B = 1", 1, InputFault::name_invalid},
        {"A=1\n" + mark + "B=2", 2, InputFault::name_invalid},
        {"A=1\nA = 2", 2, InputFault::name_duplicate},
        {"A=\"x\\\"", 1, InputFault::syntax_invalid},
    };
    for (const Refused& c : cases) {
        const EnvInput read = read_env_input(c.input);
        ASSERT_TRUE(read.fault.has_value()) << c.input;
        EXPECT_EQ(read.fault->line_number, c.line_number) << c.input;
        EXPECT_EQ(read.fault->fault, c.fault) << c.input;
        EXPECT_TRUE(read.assignments.empty()) << c.input;
    }
}

// The name, '=', the value and the terminating zero within the kernel's
// bound for one string of the environment.
TEST(EnvFile, ValuesACommandCanBeGiven) {
    const std::size_t longest = max_environment_string_length - 2 - 1;
    const struct {
        std::string input;
        bool taken;
    } cases[] = {
        {"A='" + std::string(longest, 'v') + "'", true},
        {"A='" + std::string(longest + 1, 'v') + "'", false},
        {"LONGER_NAME='" + std::string(longest - 10, 'v') + "'", true},
        {"LONGER_NAME='" + std::string(longest - 9, 'v') + "'", false},
    };
    for (const auto& [input, taken] : cases) {
        const EnvInput read = read_env_input(input);
        EXPECT_EQ(read.fault.has_value(), !taken) << input.substr(0, 20);
        if (!taken) {
            EXPECT_EQ(read.fault->fault, InputFault::environment_too_large);
        }
    }
}

// The values together, references replaced, are bounded as the input is: at
// the first value that passes the bound, before its copy is made.
TEST(EnvFile, TheTotalOfTheValuesIsBounded) {
    const std::string base = "A='" + std::string(100'000, 'a') + "'\n";
    std::string references;
    for (int i = 0; i < 40; ++i)
        references += "B" + std::to_string(i) + "=${A}\n";
    // 41 values of 100,000 bytes and the rest to the bound: the bound holds.
    const std::string rest(max_env_input_length - 41 * 100'000, 'r');
    const EnvInput held = read_env_input(base + references + "C='" + rest + "'\n");
    EXPECT_FALSE(held.fault.has_value());
    EXPECT_FALSE(held.too_large);
    EXPECT_EQ(held.assignments.size(), 42u);

    const EnvInput passed = read_env_input(base + references + "C='" + rest + "x'\nD=1\n");
    EXPECT_FALSE(passed.fault.has_value());
    EXPECT_TRUE(passed.too_large);
    EXPECT_TRUE(passed.assignments.empty());

    // A line of a few bytes for each long value: refused long before the end.
    std::string many = base;
    for (int i = 0; i < 300'000; ++i)
        many += "B" + std::to_string(i) + "=${A}\n";
    EXPECT_TRUE(read_env_input(many).too_large);
}

}  // namespace
}  // namespace tulvane
