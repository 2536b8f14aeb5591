#include "cli/entry.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "cli/diagnostics.h"
#include "cli/invocation.h"
#include "cli/keychain_path.h"
#include "cli/usage_text.h"
#include "commands/import_command.h"
#include "commands/list_command.h"
#include "commands/run_command.h"
#include "commands/set_command.h"
#include "commands/unset_command.h"
#include "version.h"

namespace tulvane {
namespace {

bool is(const char* argument, const char* word) { return std::strcmp(argument, word) == 0; }
bool is_help(const char* argument) { return is(argument, "--help") || is(argument, "help"); }

}  // namespace

int entry(int argc, char** argv) {
    if (argc == 2) {
        if (is_help(argv[1])) {
            write_all(STDOUT_FILENO, usage_text);
            return exit_status::ok;
        }
        if (is(argv[1], "--version")) {
            write_all(STDOUT_FILENO, version_line);
            return exit_status::ok;
        }
    }

    Invocation invocation{argc, argv, 1, nullptr};
    OwnedText login_path;
    if (argc >= 4 && is(argv[1], "--keychain")) {
        invocation.keychain_path = argv[2];
        invocation.command_index = 3;
    } else {
        // Every other command line asks for the login keychain first, even
        // an empty one and a run that will never read the keychain.
        login_path = login_keychain_path();
        invocation.keychain_path = login_path.get();
        if (argc < 2) {
            write_all(STDOUT_FILENO, usage_text);
            return exit_status::usage;
        }
    }

    const char* command = argv[invocation.command_index];
    if (argc == invocation.command_index + 1 && is(command, "--version")) {
        write_all(STDOUT_FILENO, version_line);
        return exit_status::ok;
    }
    if (is(command, "set")) {
        cmd_set(invocation);
        return exit_status::ok;
    }
    if (is(command, "run")) cmd_run(invocation);
    // The everyday commands beside set and run.
    using Handler = void (*)(const Invocation&);
    constexpr struct {
        const char* word;
        Handler handler;
    } more_commands[] = {{"list", cmd_list}, {"unset", cmd_unset}, {"import", cmd_import}};
    for (const auto& [word, handler] : more_commands) {
        if (is(command, word)) {
            handler(invocation);
            return exit_status::ok;
        }
    }
    if (is_help(command)) {
        write_all(STDOUT_FILENO, usage_text);
        return exit_status::ok;
    }
    fail(Token::command_unknown);
}

}  // namespace tulvane
