#include "commands/run_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/diagnostics.h"
#include "cli/names.h"
#include "commands/secret_injection.h"

namespace tulvane {

namespace {

constexpr const char* no_ui_marker = "_TULVANE.NO_UI";
constexpr const char* authorization_marker_prefix = "_TULVANE.AUTHORIZED.";
// The prefix (20 bytes) and the longest name (128) always fit.
constexpr std::size_t marker_buffer_size = 149;

struct MarkerName {
    char text[marker_buffer_size];
};

MarkerName authorization_marker(const char* name) {
    MarkerName marker;
    const int length =
        std::snprintf(marker.text, sizeof marker.text, "%s%s", authorization_marker_prefix, name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof marker.text) {
        fail(Token::authorization_marker_name_failed);
    }
    return marker;
}

bool is_set(const char* variable) { return std::getenv(variable) != nullptr; }

RunRequest parse_run_request(const Invocation& invocation) {
    const std::span<char* const> arguments = command_arguments(invocation);
    // The shortest valid form is NAMESPACE NAME -- COMMAND.
    if (arguments.size() <= 3) fail(Token::namespace_names_or_command_missing);

    RunRequest request{LaunchMode::interactive, arguments[0], {}, {}};
    std::size_t first_name = 1;
    if (std::strcmp(arguments[0], "--no-ui") == 0) {
        request.mode = LaunchMode::no_ui;
        request.namespace_name = arguments[1];
        first_name = 2;
    }

    bool found_separator = false;
    std::size_t i = first_name;
    for (; i < arguments.size(); ++i) {
        if (std::strcmp(arguments[i], "--") == 0) {
            if (i + 1 == arguments.size()) fail(Token::command_missing);
            found_separator = true;
            break;
        }
        check_name(arguments.subspan(first_name, i - first_name), arguments[i]);
    }
    request.names = arguments.subspan(first_name, i - first_name);
    if (found_separator) request.command = arguments.subspan(i + 1);

    // The namespace is checked after the names: a bad name is reported first.
    check_namespace(request.namespace_name);
    if (request.names.empty()) fail(Token::names_missing);
    if (!found_separator) fail(Token::command_missing);
    return request;
}

[[noreturn]] void run_without_ui(const RunRequest& request) {
    for (const char* name : request.names) {
        if (!is_set(name)) fail_environment_value_missing(name);
    }
    if (::setenv(no_ui_marker, "1", 1) != 0) fail(Token::no_ui_marker_set_failed);
    exec_command(request.command);
}

// Every name is in the environment with a marker naming this namespace: a
// run above this one has read the keychain already.
bool is_authorized_by_environment(const RunRequest& request) {
    for (const char* name : request.names) {
        const char* origin = std::getenv(authorization_marker(name).text);
        if (origin == nullptr || std::strcmp(origin, request.namespace_name) != 0 ||
            !is_set(name)) {
            return false;
        }
    }
    return true;
}

}  // namespace

void cmd_run(const Invocation& invocation) {
    const RunRequest request = parse_run_request(invocation);
    // The marker of a no-ui run above holds whatever its value, empty included.
    if (is_set(no_ui_marker) || request.mode == LaunchMode::no_ui) run_without_ui(request);
    if (is_authorized_by_environment(request)) exec_command(request.command);

    inject_secrets(request, invocation.keychain_path);
    // Values first, then the markers that vouch for them.
    for (const char* name : request.names) {
        if (::setenv(authorization_marker(name).text, request.namespace_name, 1) != 0) {
            fail(Token::authorization_marker_set_failed);
        }
    }
    exec_command(request.command);
}

void exec_command(std::span<char* const> command) {
    // The command is the tail of the argument vector, so it ends with the
    // vector's terminating null pointer.
    ::execvp(command[0], command.data());
    if (errno == E2BIG) fail(Token::environment_too_large);
    fail_exec(errno);
}

}  // namespace tulvane
