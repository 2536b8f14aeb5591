// Every failure is one line on standard error and a sysexits status. The
// fixed tokens and their statuses are this table; the lines with a variable
// part below and the keychain status line (store/keychain_status.h) are
// written through fail_line too. The one other line tulvane writes to
// standard error is the lock's notice of a wait without a terminal
// (store/namespace_lock.cpp), which is no failure.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/platform.h"

namespace tulvane {

namespace exit_status {
inline constexpr int ok = 0;              // EX_OK
inline constexpr int usage = 64;          // EX_USAGE
inline constexpr int data_error = 65;     // EX_DATAERR
inline constexpr int no_input = 66;       // EX_NOINPUT
inline constexpr int unavailable = 69;    // EX_UNAVAILABLE
inline constexpr int software = 70;       // EX_SOFTWARE
inline constexpr int no_permission = 77;  // EX_NOPERM
}  // namespace exit_status

enum class Token {
    command_unknown,
    keychain_login_unavailable,
    memory_unavailable,
    account_unavailable,
    account_invalid,
    home_unavailable,
    home_invalid,
    lock_directory_unavailable,
    lock_open_failed,
    lock_invalid,
    lock_failed,
    store_missing,
    store_invalid,
    store_invalid_entry,
    store_serialize_failed,
    namespace_invalid,
    name_invalid,
    name_duplicate,
    namespace_or_names_missing,
    value_mismatched_or_not_scalar,
    keychain_password_mismatched_or_empty,
    namespace_names_or_command_missing,
    command_missing,
    names_missing,
    no_ui_marker_set_failed,
    authorization_marker_name_failed,
    authorization_marker_set_failed,
    environment_too_large,
    environment_set_failed,
    process_protection_failed,
    core_limit_restore_failed,
    arguments_too_many,
    namespace_missing,
    input_terminal,
    input_unreadable,
    input_no_values,
    input_too_large,
    count,  // not a token: how many there are, each with its row below
};

struct TokenRow {
    Token token;
    std::string_view text;
    int status;
};

// One row a line: scripts/lint-docs reads this table to check the manual.
// clang-format off
inline constexpr TokenRow token_table[] = {
    {Token::command_unknown, "command=unknown", exit_status::usage},
    {Token::keychain_login_unavailable, "keychain=login_unavailable", exit_status::unavailable},
    {Token::memory_unavailable, "memory=unavailable", exit_status::software},
    {Token::account_unavailable, "account=unavailable", exit_status::unavailable},
    {Token::account_invalid, "account=invalid", exit_status::unavailable},
    {Token::home_unavailable, "home=unavailable", exit_status::unavailable},
    {Token::home_invalid, "home=invalid", exit_status::unavailable},
    {Token::lock_directory_unavailable, "lock_directory=unavailable", exit_status::unavailable},
    {Token::lock_open_failed, "lock=open_failed", exit_status::unavailable},
    {Token::lock_invalid, "lock=invalid", exit_status::unavailable},
    {Token::lock_failed, "lock=failed", exit_status::unavailable},
    {Token::store_missing, "store=missing remedy=set", exit_status::no_input},
    {Token::store_invalid, "store=invalid", exit_status::data_error},
    {Token::store_invalid_entry, "store=invalid_entry", exit_status::data_error},
    {Token::store_serialize_failed, "store=serialize_failed", exit_status::data_error},
    {Token::namespace_invalid, "namespace=invalid", exit_status::usage},
    {Token::name_invalid, "name=invalid", exit_status::usage},
    {Token::name_duplicate, "name=duplicate", exit_status::usage},
    {Token::namespace_or_names_missing, "namespace_or_names=missing", exit_status::usage},
    {Token::value_mismatched_or_not_scalar, "value=mismatched_or_not_scalar", exit_status::data_error},
    {Token::keychain_password_mismatched_or_empty, "keychain_password=mismatched_or_empty", exit_status::data_error},
    {Token::namespace_names_or_command_missing, "namespace_names_or_command=missing", exit_status::usage},
    {Token::command_missing, "command=missing", exit_status::usage},
    {Token::names_missing, "names=missing", exit_status::usage},
    {Token::no_ui_marker_set_failed, "no_ui_marker=set_failed", exit_status::unavailable},
    {Token::authorization_marker_name_failed, "authorization_marker=name_failed", exit_status::unavailable},
    {Token::authorization_marker_set_failed, "authorization_marker=set_failed", exit_status::unavailable},
    {Token::environment_too_large, "environment=too_large", exit_status::data_error},
    {Token::environment_set_failed, "environment=set_failed", exit_status::unavailable},
    {Token::process_protection_failed, "process_protection=failed", exit_status::unavailable},
    {Token::core_limit_restore_failed, "core_limit=restore_failed", exit_status::unavailable},
    {Token::arguments_too_many, "arguments=too_many", exit_status::usage},
    {Token::namespace_missing, "namespace=missing", exit_status::usage},
    {Token::input_terminal, "input=terminal remedy=set", exit_status::usage},
    {Token::input_unreadable, "input=unreadable", exit_status::no_input},
    {Token::input_no_values, "input=no_values", exit_status::no_input},
    {Token::input_too_large, "input=too_large", exit_status::data_error},
};
// clang-format on

// What a person at a terminal is told to do next: written as one more line,
// "hint: TEXT", under a failure line, and only when standard error is a
// terminal, so that scripts see the one line of the tables above and no
// more. A row is keyed by the failure line it follows: a token's text, a
// line with a variable part as it is written ("exec_failed errno=2"), or
// "status=N" for the keychain status line of any operation.
inline constexpr std::size_t max_hint_length = 400;

struct HintRow {
    std::string_view line;
    std::string_view text;
};

// clang-format off
inline constexpr HintRow hint_table[] = {
    {"command=unknown", "the commands are set, run, list, unset and import; `tulvane --help` shows their forms"},
    {"namespace_names_or_command=missing", "the form is `tulvane run NAMESPACE NAME... -- COMMAND [ARG...]`: is the `--` before the command missing?"},
    {"command=missing", "a run's command comes after `--`: `tulvane run NAMESPACE NAME... -- COMMAND [ARG...]`"},
    {"name=invalid", "a name is letters, digits and underscores, not beginning with a digit or _TULVANE_; in a run, is the `--` before the command missing?"},
    {"name=duplicate", "each name is given once; in a run, is the `--` before the command missing?"},
    {"namespace_or_names=missing", "the form is `tulvane set NAMESPACE NAME...`"},
    {"keychain=login_unavailable", "--keychain takes an absolute path (\"$PWD/FILE\"); without it, `tulvane-keychain login-keychain` says where the login keychain is"},
    {"environment=too_large", "the values and the environment are more than the system passes to a command: request fewer or shorter values, or start from a smaller environment"},
    {"input=terminal remedy=set", "import reads a file, `tulvane import NAMESPACE < .env`; for values you type, `tulvane set NAMESPACE NAME...`"},
    {"store=missing remedy=set", "store a value first: `tulvane set NAMESPACE NAME`; `tulvane list` shows the namespaces there are"},
    {"exec_failed errno=2", "the command was not found: give its path, or check PATH"},
    {"exec_failed errno=13", "the command is not a program you may run: check its mode (chmod +x) or give its interpreter"},
    {"status=-25308", "nothing could ask for the password here: unlock first with `tulvane-keychain unlock-keychain`, or use `run --no-ui` with the values in the environment; `tulvane-keychain doctor` says what is missing"},
    {"status=-25294", "there is no keychain at that path yet: `tulvane-keychain create-keychain` makes the login keychain (a first `tulvane set` at a terminal does too)"},
    {"status=-54", "only you may write the keychain and its directory: `chmod 600 FILE`, `chmod go-w DIRECTORY`; in a directory others share, such as /tmp, keep the keychain in a directory of its own that only you can write (`mkdir -m 700`)"},
    {"status=-25293", "the keychain's password was not correct three times: it is the one given when the keychain was made, or at its last set-keychain-password"},
};
// clang-format on

// The hint that follows a failure line, or an empty text when it has none.
std::string_view hint_for(std::string_view fields);

// Writes "tulvane_error=TOKEN" and ends the process with the token's status.
[[noreturn]] void fail(Token token);

// The failure lines with a variable part.
[[noreturn]] void fail_key_missing_or_invalid(std::string_view name);
[[noreturn]] void fail_environment_value_missing(std::string_view name);
[[noreturn]] void fail_exec(int error_number);
// "keychain=login_unavailable message=TEXT": the login program was not run,
// as someone other than root and the user can change it; both names as
// they may be shown.
[[noreturn]] void fail_login_program_unsafe(std::string_view program, std::string_view offending);

// What is wrong with a line of import's input, "line=N FAULT".
enum class InputFault {
    syntax_invalid,
    name_invalid,
    name_duplicate,
    value_invalid,
    reference_unset,
    reference_required,
    reference_unsupported,
    escape_control,
    environment_too_large,
    count,  // not a fault: how many there are, each with its row
};
[[noreturn]] void fail_input_line(std::size_t line_number, InputFault fault);

// Writes "tulvane_error=" and the fields to standard error as one line, then
// ends the process with status. The writers above and the keychain status
// line are built on it.
[[noreturn]] void fail_line(std::string_view fields, int status);

// Writes the success line "tulvane=VERB FIELD=VALUE" to standard output.
void write_success_line(std::string_view verb, std::string_view field, std::string_view value);
// Adds the same line to out, for output of many lines written at once.
void append_success_line(std::string& out, std::string_view verb, std::string_view field,
                         std::string_view value);

// Writes text to a descriptor in full; the result is not examined.
using platform::write_all;

}  // namespace tulvane
