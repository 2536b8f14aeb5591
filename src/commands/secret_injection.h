#pragma once

#include "commands/run_command.h"
#include "store/namespace_store.h"

namespace tulvane {

// Reads the namespace's store once, under its lock, and exports each
// requested variable with its stored value into the command's environment.
// Returns only when every name has been exported; every failure ends the
// process. The keychain it returns is open still, holding no lock: the exec
// closes its file and drops SQLite's memory at once, where closing it first
// took a trusted read some 47,000 instructions more.
StoreKeychain inject_secrets(const RunRequest& request, const char* keychain_path,
                             CommandEnvironment& environment);

}  // namespace tulvane
