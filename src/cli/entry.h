// The entry: classifies the argument vector, answers help and version,
// chooses the keychain file and hands the invocation to its command.
#pragma once

namespace tulvane {

// Returns the exit status (0 or 64) when it returns at all: every failure
// ends the process, and a successful run replaces it.
int entry(int argc, char** argv);

}  // namespace tulvane
