#pragma once

#include "commands/run_command.h"

namespace tulvane {

// Reads the namespace's store once, under its lock, and exports each
// requested variable with its stored value into the command's environment.
// Returns only when every name has been exported; every failure ends the
// process.
void inject_secrets(const RunRequest& request, const char* keychain_path,
                    CommandEnvironment& environment);

}  // namespace tulvane
