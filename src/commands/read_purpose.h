// What a command reads a namespace's store for, in the words the approval
// shows under its question: the names, and for run the command that gets
// them, each escaped and cut to fit one line with the rest.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tulvane {

// "The command PATH ARG... will get NAME, NAME."
std::string run_purpose(std::span<char* const> command, std::span<char* const> names);

// "The read is to VERB NAME, NAME.", for set and import ("store") and for
// unset ("remove").
std::string change_purpose(std::string_view verb, std::span<const std::string_view> names);
std::string change_purpose(std::string_view verb, std::span<char* const> names);

// What list NAMESPACE reads for.
inline constexpr std::string_view list_purpose = "The read is to list its names, not their values.";

}  // namespace tulvane
