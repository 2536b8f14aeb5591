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

// Writes "tulvane_error=TOKEN" and ends the process with the token's status.
[[noreturn]] void fail(Token token);

// The failure lines with a variable part.
[[noreturn]] void fail_key_missing_or_invalid(std::string_view name);
[[noreturn]] void fail_environment_value_missing(std::string_view name);
[[noreturn]] void fail_exec(int error_number);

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
    count,  // not a fault: how many there are, each with its row
};
[[noreturn]] void fail_input_line(std::size_t line_number, InputFault fault);

// Writes "tulvane_error=" and the fields to standard error as one line, then
// ends the process with status. The writers above and the keychain status
// line are built on it.
[[noreturn]] void fail_line(std::string_view fields, int status);

// Writes the success line "tulvane=VERB FIELD=VALUE" to standard output.
void write_success_line(std::string_view verb, std::string_view field, std::string_view value);

// Writes text to a descriptor in full; the result is not examined.
using platform::write_all;

}  // namespace tulvane
