// The lines that import reads: the common .env form, one NAME=VALUE a line.
//
//   - Lines end at a line feed; a carriage return just before it (or at the
//     end of the input) is dropped. The last line needs no line feed.
//   - Spaces and tabs at the start of a line are ignored. A line that is then
//     empty, or starts with '#', is skipped.
//   - "export" followed by spaces or tabs may come first.
//   - The name is everything up to the first '='; a line without '=' is
//     malformed. (Whether the name is valid is the caller's rule.)
//   - Spaces and tabs after '=' are skipped. A value that then starts with a
//     single or a double quote runs to the next quote of the same kind and is
//     taken without the quotes, byte for byte, with no escapes; a line
//     without the closing quote is malformed, and so is one with anything
//     after it but spaces, tabs and a comment starting with '#'.
//   - Any other value runs to the end of the line, or to a '#' that follows a
//     space or tab (a comment); spaces and tabs at its end are dropped.
#pragma once

#include <string_view>

namespace tulvane {

enum class EnvLineKind { skipped, assignment, malformed };

struct EnvLine {
    EnvLineKind kind;
    std::string_view name;  // views into the line, for an assignment only
    std::string_view value;
};

// Reads one line, given without its line feed.
EnvLine parse_env_line(std::string_view line);

}  // namespace tulvane
