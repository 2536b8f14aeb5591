#include "cli/entry.h"

#include <unistd.h>

#include <string_view>

#include "base/diagnostics.h"
#include "base/invocation.h"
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

bool is(const char* argument, std::string_view word) { return argument == word; }

int write_usage(const Invocation&) {
    write_all(STDOUT_FILENO, usage_text);
    return exit_status::ok;
}

int write_version(const Invocation&) {
    write_all(STDOUT_FILENO, version_line);
    return exit_status::ok;
}

// A command that ends the process itself on every failure and returns once
// it has done its work.
template <void (*command)(const Invocation&)>
int then_ok(const Invocation& invocation) {
    command(invocation);
    return exit_status::ok;
}

// When a word is answered. Help and version alone on the command line are
// answered before the login keychain's path is asked for; every other
// command line asks for it first, even an empty one and a run that will
// never read the keychain, and a word of either kind is answered after it.
enum class When { before_lookup, after_lookup };

struct Command {
    std::string_view word;
    int (*handler)(const Invocation&);
    When when;
    // After the lookup the word is a command only as the last argument.
    bool last_only = false;
};

constexpr Command commands[] = {
    {"set", then_ok<cmd_set>, When::after_lookup},
    {"run", then_ok<cmd_run>, When::after_lookup},
    {"list", then_ok<cmd_list>, When::after_lookup},
    {"unset", then_ok<cmd_unset>, When::after_lookup},
    {"import", then_ok<cmd_import>, When::after_lookup},
    {"--help", write_usage, When::before_lookup},
    {"help", write_usage, When::before_lookup},
    {"--version", write_version, When::before_lookup, true},
};

const Command* command_named(const char* word) {
    for (const Command& command : commands) {
        if (is(word, command.word)) return &command;
    }
    return nullptr;
}

}  // namespace

int entry(int argc, char** argv) {
    Invocation invocation{argc, argv, 1, nullptr, false};
    if (argc == 2) {
        const Command* alone = command_named(argv[1]);
        if (alone != nullptr && alone->when == When::before_lookup)
            return alone->handler(invocation);
    }

    OwnedText login_path;
    if (argc >= 4 && is(argv[1], "--keychain")) {
        invocation.keychain_path = argv[2];
        invocation.command_index = 3;
    } else {
        login_path = login_keychain_path();
        invocation.keychain_path = login_path.get();
        invocation.login_keychain = true;
        if (argc < 2) {
            write_usage(invocation);
            return exit_status::usage;
        }
    }

    const Command* command = command_named(argv[invocation.command_index]);
    const bool last = argc == invocation.command_index + 1;
    if (command == nullptr || (command->last_only && !last)) {
        fail(Token::command_unknown);
    }
    return command->handler(invocation);
}

}  // namespace tulvane
