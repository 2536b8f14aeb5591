// The input that import reads: the common .env form, one NAME=VALUE a line.
// Its rules are written down once, for users and for this reader alike,
// under import in tulvane(1) (doc/tulvane.1); env_file_test.cpp holds their
// cases.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/diagnostics.h"

namespace tulvane {

// Far above any real .env file, and 16 values of the longest length; the
// bound of the input and of its values' total alike.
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
    bool too_large = false;         // the values came to more than max_env_input_length; none kept
};

// Reads the whole input. On a bad line, or once the values with their
// references replaced come to more than max_env_input_length bytes, the
// values taken so far are wiped before they are dropped.
EnvInput read_env_input(std::string_view input);

}  // namespace tulvane
