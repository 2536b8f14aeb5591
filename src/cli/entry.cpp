#include "cli/entry.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "cli/diagnostics.h"
#include "cli/invocation.h"
#include "cli/keychain_path.h"
#include "cli/version.h"
#include "commands/import_command.h"
#include "commands/list_command.h"
#include "commands/run_command.h"
#include "commands/set_command.h"
#include "commands/unset_command.h"

namespace tulvane {
namespace {

constexpr std::string_view usage_text =
    "Store environment secrets in the macOS login Keychain.\n"
    "\n"
    "Usage:\n"
    "  tulvane set NAMESPACE NAME...\n"
    "  tulvane run [--no-ui] NAMESPACE NAME... -- COMMAND [ARG...]\n"
    "\n"
    "set:\n"
    "  Prompts with input hidden, then stores or replaces the named values.\n"
    "\n"
    "run:\n"
    "  On first access, macOS asks for the login Keychain password. Allow approves\n"
    "  that read; Always Allow permits later reads. The command receives the requested\n"
    "  names as environment variables. --no-ui never reads Keychain and requires\n"
    "  every requested name to exist in the environment.\n";
static_assert(usage_text.size() == 528);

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
    // The everyday commands, beside the two of the usage text.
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
