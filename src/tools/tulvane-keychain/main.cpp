// tulvane-keychain: administration of keychain files, after the conventions
// of the platform's keychain tool. The keychain is the last argument; without
// it, the login keychain.
#include <getopt.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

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
    for (const Subcommand& subcommand : subcommands) {
        if (subcommand.name == name) {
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
    std::string line(program);
    line.append(": unknown command \"").append(name).append("\"\n");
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
