// Where the login keychain is, as `tulvane-keychain login-keychain` tells it
// and as every command of the companion takes it without a KEYCHAIN. tulvane
// asks at every command line, through a small program of its own
// (tools/login-keychain) that gives this same answer.
#pragma once

#include <optional>
#include <string>

namespace tulvane::companion {

// The login keychain's path, computed from the environment and the user
// database alone; none without a home directory.
std::optional<std::string> login_keychain_from_environment();

// Writes the path, indented and quoted as the platform's tool writes it, on
// one line of standard output, byte for byte unless standard output is a
// terminal; or the failure on standard error (no home, or a path holding a
// line feed); the exit status.
int answer_login_keychain();

}  // namespace tulvane::companion
