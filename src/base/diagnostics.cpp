#include "base/diagnostics.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tulvane {

namespace {

constexpr std::string_view error_prefix = "tulvane_error=";
constexpr std::string_view hint_prefix = "hint: ";

struct InputFaultRow {
    InputFault fault;
    std::string_view text;
};

// One row a line: scripts/lint-docs reads this table to check the manual.
// clang-format off
constexpr InputFaultRow input_fault_table[] = {
    {InputFault::syntax_invalid, "syntax=invalid"},
    {InputFault::name_invalid, "name=invalid"},
    {InputFault::name_duplicate, "name=duplicate"},
    {InputFault::value_invalid, "value=invalid"},
    {InputFault::reference_unset, "reference=unset"},
    {InputFault::reference_required, "reference=required"},
    {InputFault::reference_unsupported, "reference=unsupported"},
    {InputFault::escape_control, "escape=control"},
    {InputFault::environment_too_large, "environment=too_large"},
};
// clang-format on

// A table is read by its enumerator's value: row i must be the row of
// enumerator i, and every enumerator must have its row.
template <typename Row, std::size_t size, typename Key>
constexpr bool rows_follow_the_enumerators(const Row (&table)[size], Key Row::*key) {
    if (size != static_cast<std::size_t>(Key::count)) return false;
    for (std::size_t index = 0; index < size; ++index) {
        if (static_cast<std::size_t>(table[index].*key) != index) return false;
    }
    return true;
}
static_assert(rows_follow_the_enumerators(token_table, &TokenRow::token),
              "token_table must have one row for each Token, in order");
static_assert(rows_follow_the_enumerators(input_fault_table, &InputFaultRow::fault),
              "input_fault_table must have one row for each InputFault, in order");

constexpr std::string_view status_key = "status=";

// "N" of a key: a decimal number, negative for a keychain status.
constexpr bool is_number(std::string_view text, bool negative) {
    if (negative) {
        if (!text.starts_with('-')) return false;
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 10) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A hint follows a line tulvane writes, or nobody would ever read it: a
// token of the table, an exec failure's errno, or a keychain status; and
// each line has one hint at most, short enough for the line's buffer.
constexpr bool hints_follow_written_lines() {
    constexpr std::string_view exec_key = "exec_failed errno=";
    for (std::size_t index = 0; index < std::size(hint_table); ++index) {
        const HintRow& row = hint_table[index];
        bool written = false;
        for (const TokenRow& token : token_table) {
            written = written || token.text == row.line;
        }
        if (row.line.starts_with(exec_key)) {
            written = is_number(row.line.substr(exec_key.size()), false);
        }
        if (row.line.starts_with(status_key)) {
            written = is_number(row.line.substr(status_key.size()), true);
        }
        if (!written || row.text.empty() || row.text.size() > max_hint_length) return false;
        for (std::size_t other = 0; other < index; ++other) {
            if (hint_table[other].line == row.line) return false;
        }
    }
    return true;
}
static_assert(hints_follow_written_lines(),
              "each row of hint_table must follow a line tulvane writes, once");

// Whether the keychain status line "operation_OP status=N message=TEXT" is
// the one of the status key "status=N".
bool is_status_line_of(std::string_view fields, std::string_view key) {
    if (!key.starts_with(status_key) || !fields.starts_with("operation_")) return false;
    const std::size_t space = fields.find(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view rest = fields.substr(space + 1);
    return rest.starts_with(key) && rest.substr(key.size()).starts_with(' ');
}

}  // namespace

std::string_view hint_for(std::string_view fields) {
    for (const HintRow& row : hint_table) {
        if (row.line == fields || is_status_line_of(fields, row.line)) return row.text;
    }
    return {};
}

void write_success_line(std::string_view verb, std::string_view field, std::string_view value) {
    std::string line;
    append_success_line(line, verb, field, value);
    write_all(STDOUT_FILENO, line);
}

void append_success_line(std::string& out, std::string_view verb, std::string_view field,
                         std::string_view value) {
    out += "tulvane=";
    out += verb;
    out += ' ';
    out += field;
    out += '=';
    out += value;
    out += '\n';
}

void fail_line(std::string_view fields, int status) {
    // One write for the whole line, so that it is never interleaved with the
    // output of another process sharing the descriptor. The buffer is on the
    // stack: this may run because memory ran out.
    constexpr std::size_t line_size = 1024;
    char line[line_size + hint_prefix.size() + max_hint_length + 1];
    std::size_t length = 0;
    auto append = [&](std::string_view part, std::size_t end) {
        const std::size_t room = end - length;
        const std::size_t taken = part.size() < room ? part.size() : room;
        part.copy(line + length, taken);
        length += taken;
    };
    append(error_prefix, line_size - 1);
    append(fields, line_size - 1);
    line[length++] = '\n';
    // A person reads the hint; a script, whose standard error is no
    // terminal, gets the line alone.
    const std::string_view hint = hint_for(fields);
    if (!hint.empty() && ::isatty(STDERR_FILENO) == 1) {
        append(hint_prefix, sizeof line - 1);
        append(hint, sizeof line - 1);
        line[length++] = '\n';
    }
    write_all(STDERR_FILENO, std::string_view(line, length));
    std::exit(status);
}

void fail(Token token) {
    const TokenRow& row = token_table[static_cast<int>(token)];
    fail_line(row.text, row.status);
}

void fail_key_missing_or_invalid(std::string_view name) {
    std::string fields = "key=";
    fields += name;
    fields += " missing_or_invalid";
    fail_line(fields, exit_status::no_input);
}

void fail_environment_value_missing(std::string_view name) {
    std::string fields = "key=";
    fields += name;
    fields += " environment_value=missing";
    fail_line(fields, exit_status::unavailable);
}

void fail_exec(int error_number) {
    fail_line("exec_failed errno=" + std::to_string(error_number), exit_status::unavailable);
}

void fail_login_program_unsafe(std::string_view program, std::string_view offending) {
    const TokenRow& row = token_table[static_cast<int>(Token::keychain_login_unavailable)];
    std::string fields(row.text);
    fields += " message=";
    fields += program;
    fields += " is not run: someone other than root or you can change ";
    fields += offending;
    fail_line(fields, row.status);
}

void fail_input_line(std::size_t line_number, InputFault fault) {
    std::string fields = "line=" + std::to_string(line_number) + ' ';
    fields += input_fault_table[static_cast<int>(fault)].text;
    fail_line(fields, exit_status::data_error);
}

}  // namespace tulvane
