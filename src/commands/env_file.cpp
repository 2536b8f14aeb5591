#include "commands/env_file.h"

#include <map>

#include "base/names.h"
#include "store/store_item.h"

namespace tulvane {

namespace {

constexpr std::string_view blanks = " \t";
constexpr std::string_view export_word = "export";
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
// Other readers turn these into control characters after a backslash.
constexpr std::string_view control_escapes = "abfnrtv";
constexpr std::string_view taken_escapes = "\"\\$";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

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

// The closing quote of a value that starts with one, or npos.
std::size_t closing_quote(std::string_view start) {
    const char quote = start.front();
    for (std::size_t i = 1; i < start.size(); ++i) {
        if (start[i] == quote) return i;
        if (quote == '"' && start[i] == '\\') ++i;
    }
    return std::string_view::npos;
}

// The earlier lines' places in the assignments, by name; the names view the
// input.
using EarlierValues = std::map<std::string_view, std::size_t>;

// One value being expanded into out, whose room is reserved up front so
// that no copy of it is left behind by a reallocation.
struct Expansion {
    std::string_view text;
    std::size_t position = 0;
    bool escapes;
    const EarlierValues& earlier;
    const EnvAssignments& assignments;
    std::string& out;
    bool keep = true;  // false while reading a word that is not used
};

std::optional<InputFault> put(Expansion& expansion, std::string_view bytes) {
    if (!expansion.keep) return std::nullopt;
    if (expansion.out.size() + bytes.size() > max_value_length) return InputFault::value_invalid;
    expansion.out.append(bytes);
    return std::nullopt;
}

std::optional<InputFault> expand_text(Expansion& expansion, bool in_word);

enum class Operator { none, default_value, required };

// At the byte after "${": the name, an operator and its word, and '}'.
std::optional<InputFault> expand_reference(Expansion& expansion) {
    const std::string_view text = expansion.text;
    std::size_t at = expansion.position;
    while (at < text.size() && is_name_byte(text[at]))
        ++at;
    const std::string_view name = text.substr(expansion.position, at - expansion.position);
    if (!is_valid_name(name) || at == text.size()) return InputFault::reference_unsupported;

    const bool colon = text[at] == ':';
    if (colon) ++at;
    Operator op = Operator::none;
    if (at < text.size() && text[at] == '-') op = Operator::default_value;
    if (at < text.size() && text[at] == '?') op = Operator::required;
    if (op == Operator::none && (colon || text[at] != '}'))
        return InputFault::reference_unsupported;
    if (op != Operator::none) ++at;

    const auto found = expansion.earlier.find(name);
    const std::string* value =
        found == expansion.earlier.end() ? nullptr : &expansion.assignments[found->second].second;
    const bool missing = value == nullptr || (colon && value->empty());
    if (op == Operator::none && value == nullptr) return InputFault::reference_unset;
    if (op == Operator::required && missing) return InputFault::reference_required;
    if (op == Operator::none) {
        expansion.position = at + 1;  // past the '}'
        return put(expansion, *value);
    }

    // The word of a required form is the shell's message: it is read for its
    // syntax and never used.
    const bool word_used = op == Operator::default_value && missing;
    const bool kept = expansion.keep;
    expansion.keep = kept && word_used;
    expansion.position = at;
    const std::optional<InputFault> fault = expand_text(expansion, true);
    expansion.keep = kept;
    if (fault || word_used) return fault;
    return put(expansion, *value);
}

// Copies the text from its position, with its escapes and references, up to
// its end, or in a word up to and past the '}' that ends it.
std::optional<InputFault> expand_text(Expansion& expansion, bool in_word) {
    const std::string_view text = expansion.text;
    while (expansion.position < text.size()) {
        const std::size_t at = expansion.position;
        const char c = text[at];
        const char next = at + 1 < text.size() ? text[at + 1] : '\0';
        std::optional<InputFault> fault;
        if (in_word && c == '}') {
            expansion.position = at + 1;
            return std::nullopt;
        } else if (c == '$' && next == '{') {
            if (in_word) return InputFault::reference_unsupported;
            expansion.position = at + 2;
            fault = expand_reference(expansion);
        } else if (c == '\\' && in_word && next == '}') {
            return InputFault::reference_unsupported;
        } else if (c == '\\' && expansion.escapes && next != '\0' &&
                   taken_escapes.find(next) != std::string_view::npos) {
            fault = put(expansion, text.substr(at + 1, 1));
            expansion.position = at + 2;
        } else if (c == '\\' && expansion.escapes && next != '\0' &&
                   control_escapes.find(next) != std::string_view::npos) {
            return InputFault::escape_control;
        } else if (in_word && !expansion.escapes && (c == '"' || c == '\'')) {
            // The shell would take these as quotes, other readers as bytes.
            return InputFault::reference_unsupported;
        } else {
            fault = put(expansion, text.substr(at, 1));
            expansion.position = at + 1;
        }
        if (fault) return fault;
    }
    return in_word ? std::optional<InputFault>(InputFault::reference_unsupported) : std::nullopt;
}

std::optional<InputFault> read_value(const EnvLine& line, const EarlierValues& earlier,
                                     const EnvAssignments& assignments, std::string& out) {
    if (line.quoting == EnvQuoting::single) {
        if (line.value.size() > max_value_length) return InputFault::value_invalid;
        out.append(line.value);
    } else {
        Expansion expansion{.text = line.value,
                            .escapes = line.quoting == EnvQuoting::double_quotes,
                            .earlier = earlier,
                            .assignments = assignments,
                            .out = out};
        if (const std::optional<InputFault> fault = expand_text(expansion, false)) return fault;
    }
    if (!is_storable_value(out)) return InputFault::value_invalid;
    if (!is_storable_entry(line.name, out)) return InputFault::environment_too_large;
    return std::nullopt;
}

// Room for every assignment of the input, counted before the first is read:
// a short value lives inside its string, which a growing vector would move,
// leaving the old copy in a block freed without a wipe.
std::size_t count_assignments(std::string_view input) {
    std::size_t count = 0;
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        if (parse_env_line(input.substr(0, end)).kind == EnvLineKind::assignment) ++count;
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    return count;
}

std::optional<InputFault> fault_of(const EnvLine& line, const EarlierValues& earlier) {
    if (line.kind == EnvLineKind::malformed) return InputFault::syntax_invalid;
    if (!is_valid_name(line.name)) return InputFault::name_invalid;
    if (earlier.contains(line.name)) return InputFault::name_duplicate;
    return std::nullopt;
}

void wipe_all(EnvAssignments& assignments) {
    for (auto& [name, value] : assignments)
        wipe(value);
    assignments.clear();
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
    const std::string_view name = trim_end(line.substr(0, equals));
    const std::string_view rest = line.substr(equals + 1);

    const std::string_view start = trim_start(rest);
    if (!start.empty() && (start.front() == '"' || start.front() == '\'')) {
        const std::size_t close = closing_quote(start);
        if (close == std::string_view::npos || !is_trailer(start.substr(close + 1))) {
            return {EnvLineKind::malformed, {}, {}};
        }
        const EnvQuoting quoting =
            start.front() == '"' ? EnvQuoting::double_quotes : EnvQuoting::single;
        return {EnvLineKind::assignment, name, start.substr(1, close - 1), quoting};
    }
    return {EnvLineKind::assignment, name, unquoted_value(rest), EnvQuoting::none};
}

EnvInput read_env_input(std::string_view input) {
    if (input.starts_with(byte_order_mark)) input.remove_prefix(byte_order_mark.size());
    EnvInput result;
    result.assignments.reserve(count_assignments(input));
    EarlierValues earlier;
    std::size_t total = 0;
    // Each value is expanded here, then copied at its own length.
    std::string scratch;
    scratch.reserve(max_value_length);
    for (std::size_t line_number = 1; !input.empty(); ++line_number) {
        const std::size_t end = input.find('\n');
        const EnvLine line = parse_env_line(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (line.kind == EnvLineKind::skipped) continue;

        std::optional<InputFault> fault = fault_of(line, earlier);
        if (!fault) fault = read_value(line, earlier, result.assignments, scratch);
        // A line of a few bytes can stand for a long value, and so many lines
        // for more than any memory: the total is bounded as the input is,
        // each value counted before its copy is made.
        const bool too_large = !fault && total + scratch.size() > max_env_input_length;
        if (!fault && !too_large) {
            result.assignments.emplace_back(line.name, scratch);
            total += scratch.size();
        }
        wipe(scratch);
        scratch.clear();
        if (fault || too_large) {
            wipe_all(result.assignments);
            if (fault) result.fault = EnvFault{line_number, *fault};
            result.too_large = too_large;
            return result;
        }
        earlier.emplace(line.name, result.assignments.size() - 1);
    }
    return result;
}

}  // namespace tulvane
