// What each subcommand takes and does: the synopsis that its usage line and
// `COMMAND --help` show, and the paragraph that --help adds.
#pragma once

#include <string_view>

namespace tulvane::companion {

// Keeps the help of the subcommands as compile-time data in one table, so that a usage line and a
// help text draw on the same row. A row ties a subcommand's name to its synopsis and paragraph,
// and synopsis_of walks the rows to turn a name into a synopsis. A command such as cmd_doctor
// passes its own argv[0], so a row is found only when its name is spelled exactly as the command's
// word. The views point at string literals, which live as long as the program: nothing is copied
// or freed, and a returned view may be kept.
struct CommandHelp {
    // The key of the lookup, compared whole and with case: "doctor" matches, "Doctor" or "doc"
    // does not.
    std::string_view name;
    // Holds the arguments alone, without the subcommand's name, so whoever prints it has to put
    // the name in front.
    std::string_view synopsis;
    // The literals of a row are joined with nothing between them, so a piece that lost its line
    // feed would run into the next one.
    std::string_view paragraph;  // lines of at most 80 columns, each ending in a line feed
};

// In the order of the command table (main.cpp), which checks it.
inline constexpr CommandHelp command_help[] = {
    {"login-keychain", "",
     "Prints the path of the login keychain, the keychain that tulvane and the\n"
     "other commands use when none is named.\n"},
    {"create-keychain", "[--password-stdin] [--kdf interactive|moderate|sensitive] [KEYCHAIN]",
     "Makes a new, empty keychain file, the login keychain by default, after asking\n"
     "for its password twice (or reading it from standard input). --kdf chooses\n"
     "what an unlock costs: 64 MiB, 256 MiB (the default) or 1 GiB of memory.\n"},
    {"add-generic-password", "-a ACCOUNT -s SERVICE [-l LABEL] [-U] [-X HEX] [KEYCHAIN]",
     "Adds an item whose data is HEX, or else all of standard input; -U replaces\n"
     "the data of an item of the same account and service. Asks for nothing.\n"},
    {"find-generic-password", "[-a ACCOUNT] [-s SERVICE] [-w] [KEYCHAIN]",
     "Prints the attributes of the matching item; with -w, its data instead, after\n"
     "a read that asks to be allowed as tulvane's reads do.\n"},
    {"delete-generic-password", "-a ACCOUNT | -s SERVICE [-a ACCOUNT] [KEYCHAIN]",
     "Deletes the matching item and prints its attributes.\n"},
    {"remove-trusted-application", "-a ACCOUNT | -s SERVICE [-a ACCOUNT] -T PATH [KEYCHAIN]",
     "Stops the matching item trusting the application at PATH: its reads are\n"
     "asked for again.\n"},
    {"dump-keychain", "[-a] [KEYCHAIN]",
     "Prints the attributes of every item, never their data; with -a, each item's\n"
     "trusted applications too. Asks for nothing.\n"},
    {"unlock-keychain", "[--password-stdin] [-t SECONDS] [KEYCHAIN]",
     "Asks for the keychain's password (or reads it from standard input) and keeps\n"
     "the keychain unlocked for its timeout (-t: for SECONDS instead, this unlock\n"
     "only), so that reads need no password.\n"},
    {"lock-keychain", "[-a | KEYCHAIN]",
     "Forgets the keychain's unlock, or with -a every keychain's.\n"},
    {"show-keychain-info", "[KEYCHAIN]",
     "Prints whether the keychain is unlocked, the seconds left and its timeout.\n"},
    {"set-keychain-settings", "[--password-stdin] -t SECONDS [KEYCHAIN]",
     "Sets how long an unlock lasts (300 seconds by default; 0 keeps nothing);\n"
     "a locked keychain asks for its password first.\n"},
    {"set-keychain-password", "[--password-stdin] [KEYCHAIN]",
     "Changes the keychain's password: asks for the old one, then the new one twice\n"
     "(or reads the old and the new one from standard input).\n"},
    {"delete-keychain", "[--yes] KEYCHAIN",
     "Deletes the keychain file after asking (--yes does not ask) and forgets its\n"
     "unlock. The keychain is always named.\n"},
    {"doctor", "[KEYCHAIN]",
     "Checks, one line each, what a read of the keychain needs (the file, the\n"
     "runtime directory, the session keyring, a terminal or the desktop's dialog),\n"
     "and says what to do about each check that does not pass.\n"},
};

// The synopsis of a subcommand; the table has one for each.
constexpr std::string_view synopsis_of(std::string_view name) {
    // A plain walk is enough for a table this short, and it works in constant expressions too.
    for (const CommandHelp& help : command_help) {
        if (help.name == name) return help.synopsis;
    }
    // Reached only for a name without a row: the caller gets an empty view rather than an error.
    return "";
}

}  // namespace tulvane::companion
