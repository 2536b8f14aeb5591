// The usage text: written as it is, with one plain write, by help, --help
// and an empty command line.
#pragma once

#include <string_view>

namespace tulvane {

// The macOS build's text, which describes that platform's login Keychain and
// its dialog. Held byte for byte.
inline constexpr std::string_view macos_usage_text =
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
static_assert(macos_usage_text.size() == 528);

// Every other build keeps its keychains in files of its own, and asks at the
// terminal or in the desktop's dialog.
inline constexpr std::string_view linux_usage_text =
    "Store environment secrets in an encrypted keychain file.\n"
    "\n"
    "Usage:\n"
    "  tulvane [--keychain PATH] set NAMESPACE NAME...\n"
    "  tulvane [--keychain PATH] run [--no-ui] NAMESPACE NAME... -- COMMAND [ARG...]\n"
    "  tulvane [--keychain PATH] list [NAMESPACE]\n"
    "  tulvane [--keychain PATH] unset NAMESPACE NAME...\n"
    "  tulvane [--keychain PATH] import NAMESPACE < FILE\n"
    "  tulvane help | --help | --version\n"
    "\n"
    "--keychain PATH:\n"
    "  Uses the keychain file at PATH. Without it the commands use the login\n"
    "  keychain, a file that tulvane-keychain create-keychain makes and\n"
    "  tulvane-keychain login-keychain names.\n"
    "\n"
    "set:\n"
    "  Prompts with input hidden, then stores or replaces the named values.\n"
    "\n"
    "run:\n"
    "  A read of the keychain asks for its password at the terminal, or in the\n"
    "  desktop's dialog when there is no terminal. Allow once approves that read;\n"
    "  always allow lets this tulvane read again without asking while the keychain\n"
    "  is unlocked. The command receives the requested names as environment\n"
    "  variables. --no-ui never reads the keychain and requires every requested\n"
    "  name to exist in the environment.\n"
    "\n"
    "list:\n"
    "  Prints the namespaces, asking nothing; with NAMESPACE, the names stored in\n"
    "  it, never a value, after a read that asks.\n"
    "\n"
    "unset:\n"
    "  Removes the named values; removing the last one removes the namespace.\n"
    "\n"
    "import:\n"
    "  Stores every NAME=VALUE line of a .env file read from standard input.\n";

#if defined(__APPLE__)
inline constexpr std::string_view usage_text = macos_usage_text;
#else
inline constexpr std::string_view usage_text = linux_usage_text;
#endif

}  // namespace tulvane
