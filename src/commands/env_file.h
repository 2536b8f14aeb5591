// The input that import reads: the common .env form, one NAME=VALUE a line.
//
//   - The input is at most max_env_input_length bytes. A UTF-8 byte-order
//     mark at its very start is skipped.
//   - Lines end at a line feed; a carriage return just before it (or at the
//     end of the input) is dropped. The last line needs no line feed.
//   - Spaces and tabs at the start of a line are ignored. A line that is then
//     empty, or starts with '#', is skipped.
//   - "export" followed by spaces or tabs may come first.
//   - The name is everything up to the first '=', without the spaces and tabs
//     before it; a line without '=' is malformed.
//   - Spaces and tabs after '=' are skipped. A value that then starts with a
//     single or a double quote runs to the next quote of the same kind (in
//     double quotes, not one after a backslash) and is taken without the
//     quotes; a line without the closing quote is malformed, and so is one
//     with anything after it but spaces, tabs and a comment starting with '#'.
//   - Any other value runs to the end of the line, or to a '#' that follows a
//     space or tab (a comment); spaces and tabs at its end are dropped.
//   - Single-quoted values are taken byte for byte.
//   - In double quotes, \" \\ and \$ stand for the second byte; a backslash
//     before a, b, f, n, r, t or v (a control character to other readers) is
//     refused; any other backslash is kept.
//   - In unquoted and double-quoted values, ${NAME} stands for the value of
//     NAME on an earlier line, and so do the forms with a word: ${NAME-word}
//     and ${NAME:-word} (the word when NAME is unset, or for ':' empty too),
//     ${NAME?word} and ${NAME:?word} (refused when NAME is unset, or for ':'
//     empty). The word runs to the first '}'; it is read like the value
//     around it but may hold no "${", no "\}" and, unquoted, no quote. A
//     reference to a name not on an earlier line, and any other "${", is
//     refused. '$' before anything but '{' is kept. Nothing else is read:
//     not the process environment.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/diagnostics.h"

namespace tulvane {

// Far above any real .env file, and 16 values of the longest length.
inline constexpr std::size_t max_env_input_length = 4 * 1024 * 1024;

enum class EnvLineKind { skipped, assignment, malformed };
enum class EnvQuoting { none, single, double_quotes };

struct EnvLine {
    EnvLineKind kind;
    std::string_view name;   // views into the line, for an assignment only
    std::string_view value;  // as written, without its quotes
    EnvQuoting quoting = EnvQuoting::none;
};

// Splits one line, given without its line feed; the name and the value are
// not judged.
EnvLine parse_env_line(std::string_view line);

using EnvAssignments = std::vector<std::pair<std::string, std::string>>;

struct EnvFault {
    std::size_t line_number;
    InputFault fault;
};

struct EnvInput {
    EnvAssignments assignments;     // in input order, each name once
    std::optional<EnvFault> fault;  // the first bad line; then no assignments
};

// Reads the whole input. On a bad line, the values taken so far are wiped
// before they are dropped.
EnvInput read_env_input(std::string_view input);

}  // namespace tulvane
