#include "commands/env_file.h"

namespace tulvane {

namespace {

constexpr std::string_view blanks = " \t";
constexpr std::string_view export_word = "export";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_start(std::string_view text) {
    const std::size_t start = text.find_first_not_of(blanks);
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

std::string_view trim_end(std::string_view text) {
    const std::size_t end = text.find_last_not_of(blanks);
    return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

// What may follow a closing quote: blanks, then nothing or a comment.
bool is_trailer(std::string_view rest) {
    rest = trim_start(rest);
    return rest.empty() || rest.front() == '#';
}

std::string_view unquoted_value(std::string_view rest) {
    for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '#' && is_blank(rest[i - 1])) {
            rest = rest.substr(0, i);
            break;
        }
    }
    return trim_end(trim_start(rest));
}

}  // namespace

EnvLine parse_env_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_start(line);
    if (line.empty() || line.front() == '#') return {EnvLineKind::skipped, {}, {}};
    if (line.starts_with(export_word) && line.size() > export_word.size() &&
        is_blank(line[export_word.size()])) {
        line = trim_start(line.substr(export_word.size()));
    }

    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return {EnvLineKind::malformed, {}, {}};
    const std::string_view name = line.substr(0, equals);
    const std::string_view rest = line.substr(equals + 1);

    const std::string_view start = trim_start(rest);
    if (!start.empty() && (start.front() == '"' || start.front() == '\'')) {
        const std::size_t close = start.find(start.front(), 1);
        if (close == std::string_view::npos || !is_trailer(start.substr(close + 1))) {
            return {EnvLineKind::malformed, {}, {}};
        }
        return {EnvLineKind::assignment, name, start.substr(1, close - 1)};
    }
    return {EnvLineKind::assignment, name, unquoted_value(rest)};
}

}  // namespace tulvane
