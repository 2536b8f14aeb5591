#include "cli/entry.h"

#include <unistd.h>

#include <string>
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

// A command's part of the usage text: its line under "Usage:" and its
// paragraph, taken from the text itself so that the two never differ. The
// whole text when the build's text has neither.
std::string command_usage(std::string_view word) {
    const std::string_view text = usage_text;
    std::string_view line;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view candidate = text.substr(start, end - start);
        start = end + 1;
        constexpr std::string_view program = "  tulvane ";
        constexpr std::string_view option = "[--keychain PATH] ";
        std::string_view words = candidate;
        if (!words.starts_with(program)) continue;
        words.remove_prefix(program.size());
        if (words.starts_with(option)) words.remove_prefix(option.size());
        if (words.starts_with(word) && words.substr(word.size()).starts_with(' ')) {
            line = candidate;
            break;
        }
    }
    const std::string heading = "\n" + std::string(word) + ":\n";
    const std::size_t paragraph = text.find(heading);
    if (line.empty() || paragraph == std::string_view::npos) return std::string(text);
    const std::size_t begin = paragraph + 1;
    const std::size_t end = text.find("\n\n", begin);
    const std::string_view body = text.substr(
        begin, end == std::string_view::npos ? std::string_view::npos : end + 1 - begin);
    return "Usage:\n" + std::string(line) + "\n\n" + std::string(body);
}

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
    // WORD --help, with nothing after it, for a command that works on a
    // keychain: no namespace can be called --help, so no command line that
    // did anything before means anything else now.
    if (command->when == When::after_lookup && argc == invocation.command_index + 2 &&
        is(argv[invocation.command_index + 1], "--help")) {
        write_all(STDOUT_FILENO, command_usage(command->word));
        return exit_status::ok;
    }
    return command->handler(invocation);
}

}  // namespace tulvane
