#include "commands/run_command.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/diagnostics.h"
#include "base/names.h"
#include "commands/secret_injection.h"
#include "platform/platform.h"

namespace tulvane {

namespace {

// Each marker has two forms: the dotted one, and a twin whose name is a shell
// identifier. POSIX shells (dash among them) drop environment entries whose
// names are not identifiers, so a run whose COMMAND goes through /bin/sh,
// make or system() passes on only the twins. Each is read beside the other
// and written after it.
constexpr const char* no_ui_markers[] = {"_TULVANE.NO_UI", "_TULVANE_NO_UI"};
constexpr const char* authorization_marker_prefixes[] = {"_TULVANE.AUTHORIZED.",
                                                         "_TULVANE_AUTHORIZED_"};
// The twins are valid names: the name rules keep their prefix for them.
static_assert(std::string_view(no_ui_markers[1]).starts_with(reserved_name_prefix));
static_assert(std::string_view(authorization_marker_prefixes[1]).starts_with(reserved_name_prefix));
// Either prefix (20 bytes) and the longest name (128) always fit.
constexpr std::size_t marker_buffer_size = 149;

struct MarkerName {
    char text[marker_buffer_size];
};

// The dotted marker of the name, then its twin.
std::array<MarkerName, 2> authorization_markers(const char* name) {
    std::array<MarkerName, 2> markers;
    for (std::size_t i = 0; i < markers.size(); ++i) {
        const int length = std::snprintf(markers[i].text, sizeof markers[i].text, "%s%s",
                                         authorization_marker_prefixes[i], name);
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof markers[i].text) {
            fail(Token::authorization_marker_name_failed);
        }
    }
    return markers;
}

// Present in the environment, even with an empty value.
bool in_environment(const CommandEnvironment& environment, const char* variable) {
    return find_value(environment, variable) != nullptr;
}

bool holds_namespace(const CommandEnvironment& environment, const char* marker,
                     const char* namespace_name) {
    const char* origin = find_value(environment, marker);
    return origin != nullptr && std::strcmp(origin, namespace_name) == 0;
}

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

    std::size_t separator = first_name;
    while (separator < arguments.size() && std::strcmp(arguments[separator], "--") != 0)
        ++separator;
    // Every name before the separator is checked before the separator is.
    request.names = arguments.subspan(first_name, separator - first_name);
    check_name_list(request.names);
    const bool found_separator = separator < arguments.size();
    if (found_separator) {
        if (separator + 1 == arguments.size()) fail(Token::command_missing);
        request.command = arguments.subspan(separator + 1);
    }

    // The namespace is checked after the names: a bad name is reported first.
    check_namespace(request.namespace_name);
    if (request.names.empty()) fail(Token::names_missing);
    if (!found_separator) fail(Token::command_missing);
    return request;
}

[[noreturn]] void run_without_ui(const RunRequest& request, CommandEnvironment& environment) {
    for (const char* name : request.names) {
        if (!in_environment(environment, name)) fail_environment_value_missing(name);
    }
    for (const char* marker : no_ui_markers) {
        set_value(environment, marker, "1", Token::no_ui_marker_set_failed);
    }
    exec_command(request.command, &environment);
}

// Every name is in the environment with a marker naming this namespace: a
// run above this one has read the keychain already.
bool is_authorized_by_environment(const RunRequest& request,
                                  const CommandEnvironment& environment) {
    for (const char* name : request.names) {
        const std::array<MarkerName, 2> markers = authorization_markers(name);
        const bool vouched_for =
            holds_namespace(environment, markers[0].text, request.namespace_name) ||
            holds_namespace(environment, markers[1].text, request.namespace_name);
        if (!vouched_for || !in_environment(environment, name)) return false;
    }
    return true;
}

}  // namespace

void cmd_run(const Invocation& invocation) {
    const RunRequest request = parse_run_request(invocation);
    // At most a value and two markers a name, or the two no-ui markers.
    CommandEnvironment environment = current_environment(3 * request.names.size() + 2);
    // The marker of a no-ui run above holds whatever its value, empty included.
    if (in_environment(environment, no_ui_markers[0]) ||
        in_environment(environment, no_ui_markers[1]) || request.mode == LaunchMode::no_ui) {
        run_without_ui(request, environment);
    }
    if (is_authorized_by_environment(request, environment)) exec_command(request.command);

    const StoreKeychain open_until_exec =
        inject_secrets(request, invocation.keychain_path, environment);
    // Values first, then the markers that vouch for them.
    for (const char* name : request.names) {
        for (const MarkerName& marker : authorization_markers(name)) {
            set_value(environment, marker.text, request.namespace_name,
                      Token::authorization_marker_set_failed);
        }
    }
    exec_command(request.command, &environment);
}

void exec_command(std::span<char* const> command, CommandEnvironment* environment) {
    // The command gets the user's core limit back; the exec itself makes it
    // dumpable again, so nothing of ours can be dumped before it.
    if (!platform::restore_core_limit()) {
        if (environment != nullptr) wipe_made(*environment);
        fail(Token::core_limit_restore_failed);
    }
    if (environment != nullptr) install(*environment);
    // The command is the tail of the argument vector, so it ends with the
    // vector's terminating null pointer.
    ::execvp(command[0], command.data());
    const int error = errno;
    if (environment != nullptr) wipe_made(*environment);
    if (error == E2BIG) fail(Token::environment_too_large);
    fail_exec(error);
}

}  // namespace tulvane
