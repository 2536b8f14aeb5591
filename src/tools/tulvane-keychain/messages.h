// The lines tulvane-keychain writes to standard error, and its exit
// statuses: those of the companion and of the small program that answers
// tulvane's login keychain lookup alike.
#pragma once

#include <string_view>

namespace tulvane::companion {

inline constexpr std::string_view program = "tulvane-keychain";
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// "tulvane-keychain: OPERATION: TEXT" on standard error: a warning, after
// which the command goes on.
void warn(std::string_view operation, std::string_view text);
// The same line for the failure that ends the command; exit_failure.
int fail_with(std::string_view operation, std::string_view reason);
// "usage: tulvane-keychain OPERATION SYNOPSIS" on standard error; exit_usage.
int usage_error(std::string_view operation, std::string_view synopsis);
// "tulvane-keychain: out of memory", for a command that could not allocate;
// exit_failure.
int out_of_memory() noexcept;

}  // namespace tulvane::companion
