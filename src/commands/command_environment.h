// The environment that run hands to its command, built once: the process's
// own entries, with the values and markers set over them as setenv sets them
// (a name already there replaced where its first entry stands, a new one
// added at the end), and given to the exec as one array. Setting thousands of
// names one setenv at a time would search and grow the environment for each.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/diagnostics.h"

namespace tulvane {

struct CommandEnvironment {
    std::vector<char*> entries;  // the process's, then ours, then a null pointer
    // The position of each name's first entry.
    std::unordered_map<std::string_view, std::size_t> positions;
    // The entries made here, which may hold values: wiped if no exec follows.
    std::vector<std::span<char>> made;
};

// The process's environment as it stands, with room for `more` entries.
CommandEnvironment current_environment(std::size_t more);

// The value of the name's first entry, as getenv finds it, or nullptr.
const char* find_value(const CommandEnvironment& environment, std::string_view name);

// Sets NAME=VALUE; a failure to make the entry ends the process with the
// token given.
void set_value(CommandEnvironment& environment, std::string_view name, std::string_view value,
               Token on_failure);

// Makes the array the process's environment, so that the exec passes it on
// and its PATH is the one searched, as after setenv.
void install(CommandEnvironment& environment);

// Overwrites the entries made here, for a process that ends without the exec.
void wipe_made(CommandEnvironment& environment) noexcept;

}  // namespace tulvane
