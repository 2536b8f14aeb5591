#pragma once

#include <span>

#include "base/invocation.h"
#include "commands/command_environment.h"

namespace tulvane {

enum class LaunchMode { interactive, no_ui };

// The run command line, borrowed from the argument vector.
struct RunRequest {
    LaunchMode mode;
    const char* namespace_name;
    std::span<char* const> names;
    std::span<char* const> command;  // COMMAND [ARG...], passed on unchanged
};

// tulvane [--keychain PATH] run [--no-ui] NAMESPACE NAME... -- COMMAND [ARG...]:
// replaces the process with COMMAND, or ends it with a failure.
[[noreturn]] void cmd_run(const Invocation& invocation);

// Replaces the process image with the command, searching PATH; with the
// environment given, the command starts with it (command_environment.h).
[[noreturn]] void exec_command(std::span<char* const> command,
                               CommandEnvironment* environment = nullptr);

}  // namespace tulvane
