#include "base/diagnostics.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tulvane {

namespace {

constexpr std::string_view error_prefix = "tulvane_error=";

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

}  // namespace

void write_success_line(std::string_view verb, std::string_view field, std::string_view value) {
    std::string line = "tulvane=";
    line += verb;
    line += ' ';
    line += field;
    line += '=';
    line += value;
    line += '\n';
    write_all(STDOUT_FILENO, line);
}

void fail_line(std::string_view fields, int status) {
    // One write for the whole line, so that it is never interleaved with the
    // output of another process sharing the descriptor. The buffer is on the
    // stack: this may run because memory ran out.
    char line[1024];
    std::size_t length = 0;
    auto append = [&](std::string_view part) {
        const std::size_t room = sizeof line - 1 - length;
        const std::size_t taken = part.size() < room ? part.size() : room;
        part.copy(line + length, taken);
        length += taken;
    };
    append(error_prefix);
    append(fields);
    line[length++] = '\n';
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

void fail_input_line(std::size_t line_number, InputFault fault) {
    std::string fields = "line=" + std::to_string(line_number) + ' ';
    fields += input_fault_table[static_cast<int>(fault)].text;
    fail_line(fields, exit_status::data_error);
}

}  // namespace tulvane
