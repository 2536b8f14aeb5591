// tulvane-keychain's parts: the subcommands, the input they read and the
// text they write. The companion reaches keychains through the platform's
// face and its administration header, as tulvane does.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain/admin.h"
#include "platform/platform.h"
#include "tools/tulvane-keychain/command_help.h"
#include "tools/tulvane-keychain/login_keychain.h"
#include "tools/tulvane-keychain/messages.h"

namespace tulvane::companion {

// ---------------------------------------------------------------------------
// The subcommands (item_commands.cpp, keychain_commands.cpp): each takes
// the arguments from its own word on and returns the exit status. That word,
// argv[0], is the name of its row in main.cpp's table, and the operation
// its lines name.

int cmd_login_keychain(int argc, char** argv);
int cmd_create_keychain(int argc, char** argv);
int cmd_add_generic_password(int argc, char** argv);
int cmd_find_generic_password(int argc, char** argv);
int cmd_delete_generic_password(int argc, char** argv);
int cmd_remove_trusted_application(int argc, char** argv);
int cmd_dump_keychain(int argc, char** argv);
int cmd_unlock_keychain(int argc, char** argv);
int cmd_lock_keychain(int argc, char** argv);
int cmd_show_keychain_info(int argc, char** argv);
int cmd_set_keychain_settings(int argc, char** argv);
int cmd_set_keychain_password(int argc, char** argv);
int cmd_delete_keychain(int argc, char** argv);
int cmd_doctor(int argc, char** argv);

// ---------------------------------------------------------------------------
// Failures and descriptions (formatting.cpp)

// The status's text and number as the reason (messages.h has the other
// failure lines); exit_failure.
int fail_status(std::string_view operation, platform::Status status);

// An item's attributes as the platform's tool shows them.
std::string describe(const std::string& keychain, const platform::ItemRecord& record);
// Its access descriptor and trusted applications.
std::string describe_access(const platform::ItemRecord& record);

// ---------------------------------------------------------------------------
// Input (input.cpp)

// Whether the command line names no keychain after its options, so that the
// command works on the login keychain: the one place that decides it.
bool names_login_keychain(int argc) noexcept;

// The keychain named on the command line, made absolute, or the login one.
std::optional<std::string> keychain_argument(int argc, char** argv);

// Opens the keychain named on the command line: 0, or the exit status of
// the failure it reported.
int open_keychain_argument(int argc, char** argv, std::string_view operation,
                           platform::Keychain& out, std::string* path = nullptr);

// The --password-stdin option, as a row of getopt_long's table. Every
// command that reads a password takes it.
inline constexpr int password_stdin_flag = 'p';
inline constexpr option password_stdin_option = {"password-stdin", no_argument, nullptr,
                                                 password_stdin_flag};

// The options of a command whose only option is --password-stdin, and at
// most one keychain after them: 0, or the usage exit status it reported.
int password_stdin_options(int argc, char** argv, std::string_view operation,
                           std::string_view synopsis, bool& from_stdin);

// A password, from one line of standard input or asked at the terminal,
// asked twice there when confirm_prompt is given: 0, or the exit status of
// the failure it reported. An empty password is the caller's to judge.
int read_password(std::string_view operation, bool from_stdin, const char* prompt,
                  const char* confirm_prompt, platform::SecretBytes& out, std::size_t& length);

// All of standard input, in wiped memory; false when it cannot be read or is
// longer than an item's data may be.
bool read_all_input(platform::SecretBytes& out, std::size_t& length);

inline char* chars(const platform::SecretBytes& bytes) noexcept {
    return reinterpret_cast<char*>(bytes.get());
}

}  // namespace tulvane::companion
