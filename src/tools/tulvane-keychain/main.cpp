// tulvane-keychain: administration of keychain files, after the conventions
// of the platform's keychain tool. The keychain is the last argument; without
// it, the login keychain.
#include <getopt.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tulvane-keychain/companion.h"
#include "version.h"

namespace tulvane::companion {

using namespace tulvane::platform;
namespace {

// What a subcommand needs before it runs, which run() gives it.
enum class Needs {
    nothing,  // the login keychain's path, asked for by every tulvane command line
    sodium,   // random numbers, or wiped memory for a password or a key
};

struct Subcommand {
    std::string_view name;
    std::string_view description;
    int (*handler)(int argc, char** argv);
    Needs needs;
};

constexpr Subcommand subcommands[] = {
    {"login-keychain", "Show the login keychain's path.", cmd_login_keychain, Needs::nothing},
    {"create-keychain", "Create a keychain.", cmd_create_keychain, Needs::sodium},
    {"add-generic-password", "Add a generic password item.", cmd_add_generic_password,
     Needs::sodium},
    {"find-generic-password", "Find a generic password item.", cmd_find_generic_password,
     Needs::sodium},
    {"delete-generic-password", "Delete a generic password item.", cmd_delete_generic_password,
     Needs::sodium},
    {"remove-trusted-application", "Stop an item trusting an application.",
     cmd_remove_trusted_application, Needs::sodium},
    {"dump-keychain", "Show the attributes of every item.", cmd_dump_keychain, Needs::sodium},
    {"unlock-keychain", "Unlock a keychain for its timeout.", cmd_unlock_keychain, Needs::sodium},
    {"lock-keychain", "Lock a keychain, or every keychain.", cmd_lock_keychain, Needs::sodium},
    {"show-keychain-info", "Show whether a keychain is unlocked, and its timeout.",
     cmd_show_keychain_info, Needs::sodium},
    {"set-keychain-settings", "Set how long a keychain stays unlocked.", cmd_set_keychain_settings,
     Needs::sodium},
    {"set-keychain-password", "Change a keychain's password.", cmd_set_keychain_password,
     Needs::sodium},
    {"delete-keychain", "Delete a keychain file.", cmd_delete_keychain, Needs::sodium},
    {"doctor", "Check what reading a keychain needs.", cmd_doctor, Needs::sodium},
};

// Each row has its help, in the same order.
constexpr bool every_command_has_its_help() {
    if (std::size(subcommands) != std::size(command_help)) return false;
    for (std::size_t index = 0; index < std::size(subcommands); ++index) {
        if (subcommands[index].name != command_help[index].name) return false;
    }
    return true;
}
static_assert(every_command_has_its_help(), "command_help must follow subcommands");

constexpr std::size_t name_width = 28;
constexpr std::string_view version_line = "tulvane-keychain " TULVANE_VERSION "\n";

std::string usage() {
    std::string text("usage: ");
    text.append(program).append(" COMMAND [OPTIONS...] [KEYCHAIN]\n\ncommands:\n");
    for (const Subcommand& subcommand : subcommands) {
        std::string name(subcommand.name);
        name.resize(name_width, ' ');
        text.append("  ").append(name).append(subcommand.description).append("\n");
    }
    for (const auto& [name, description] :
         {std::pair{"--help", "Show this text."}, std::pair{"--version", "Show the version."}}) {
        std::string word(name);
        word.resize(name_width, ' ');
        text.append("  ").append(word).append(description).append("\n");
    }
    text.append(
        "\nWithout KEYCHAIN, the login keychain. Passwords are asked at the terminal; without\n"
        "one, an unlock or a read asks in the desktop's dialog, whose needs doctor checks.\n");
    return text;
}

// "usage: tulvane-keychain NAME SYNOPSIS", as a wrong command line shows it,
// and the command's paragraph.
std::string command_usage(std::size_t index) {
    const CommandHelp& help = command_help[index];
    std::string text("usage: ");
    text.append(program).append(" ").append(help.name);
    if (!help.synopsis.empty()) text.append(" ").append(help.synopsis);
    return text.append("\n\n").append(help.paragraph);
}

// Edits that turn one word into the other: insertions, deletions and
// substitutions of a byte.
std::size_t edit_distance(std::string_view from, std::string_view to) {
    std::vector<std::size_t> row(to.size() + 1);
    for (std::size_t j = 0; j <= to.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= from.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= to.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min(
                {row[j] + 1, row[j - 1] + 1, diagonal + (from[i - 1] == to[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[to.size()];
}

// Whether the word is one of the name's hyphenated parts ("info").
bool is_part_of(std::string_view word, std::string_view name) {
    const std::string hyphenated = "-" + std::string(name) + "-";
    return hyphenated.find("-" + std::string(word) + "-") != std::string::npos;
}

// The command a mistyped word most likely meant: the shortest that begins
// with it ("unlock" for unlock-keychain), else the one command that has it
// as a part, else the nearest within a few edits; none when nothing is near.
std::string_view nearest_command(std::string_view word) {
    std::string_view best;
    if (word.size() >= 2) {
        for (const Subcommand& subcommand : subcommands) {
            if (subcommand.name.starts_with(word) &&
                (best.empty() || subcommand.name.size() < best.size())) {
                best = subcommand.name;
            }
        }
        if (!best.empty()) return best;
        int parts = 0;
        for (const Subcommand& subcommand : subcommands) {
            if (is_part_of(word, subcommand.name)) {
                best = subcommand.name;
                ++parts;
            }
        }
        if (parts == 1) return best;
        best = {};
    }
    std::size_t best_distance = std::max<std::size_t>(2, word.size() / 3) + 1;
    for (const Subcommand& subcommand : subcommands) {
        const std::size_t distance = edit_distance(word, subcommand.name);
        if (distance < best_distance) {
            best = subcommand.name;
            best_distance = distance;
        }
    }
    return best;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        write_all(STDERR_FILENO, usage());
        return exit_usage;
    }
    const std::string_view name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        write_all(STDOUT_FILENO, usage());
        return 0;
    }
    if (name == "--version" && argc == 2) {
        write_all(STDOUT_FILENO, version_line);
        return 0;
    }
    for (std::size_t index = 0; index < std::size(subcommands); ++index) {
        const Subcommand& subcommand = subcommands[index];
        if (subcommand.name == name) {
            // Only as the one argument: "delete-keychain --help" must not be
            // a keychain named --help, nor anything else it could be.
            if (argc == 3 && std::string_view(argv[2]) == "--help") {
                write_all(STDOUT_FILENO, command_usage(index));
                return 0;
            }
            // Options are parsed from the subcommand's own word on.
            optind = 1;
            opterr = 0;
            if (subcommand.needs != Needs::nothing && sodium_init() < 0) {
                write_all(STDERR_FILENO, "tulvane-keychain: libsodium cannot start\n");
                return exit_failure;
            }
            return subcommand.handler(argc - 1, argv + 1);
        }
    }
    // The word came from outside: escaped like every other such text.
    std::string line(program);
    line.append(": unknown command \"").append(printable(name)).append("\"\n");
    if (const std::string_view nearest = nearest_command(name); !nearest.empty()) {
        line.append(program).append(": did you mean ").append(nearest).append("?\n");
    }
    write_all(STDERR_FILENO, line);
    return exit_usage;
}

}  // namespace
}  // namespace tulvane::companion

int main(int argc, char** argv) {
    if (!tulvane::platform::protect_process())
        return tulvane::companion::fail_with("start", std::strerror(errno));
    try {
        return tulvane::companion::run(argc, argv);
    } catch (...) {
        return tulvane::companion::out_of_memory();
    }
}
