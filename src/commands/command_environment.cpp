/*
 * Assembles the environment array for an exec and keeps an index from name to position beside it.
 * The starting entries are borrowed from environ, while those set later are allocated here and
 * also recorded for wiping. Lookups and replacements both go through the index. Once installed,
 * environ points into the vector, so the structure must outlive its use.
 */
#include "commands/command_environment.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tulvane {

CommandEnvironment current_environment(std::size_t more) {
    CommandEnvironment environment;
    std::size_t count = 0;
    while (environ != nullptr && environ[count] != nullptr)
        ++count;
    environment.entries.reserve(count + more + 1);
    environment.positions.reserve(count + more);
    environment.made.reserve(more);
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view entry(environ[i]);
        environment.entries.push_back(environ[i]);
        // An entry without '=' has no name that getenv or setenv would match.
        const std::size_t equals = entry.find('=');
        if (equals != std::string_view::npos) {
            // Keeps the first position when a name occurs twice; the key views the environ string
            // itself.
            environment.positions.try_emplace(entry.substr(0, equals), i);
        }
    }
    environment.entries.push_back(nullptr);
    return environment;
}

const char* find_value(const CommandEnvironment& environment, std::string_view name) {
    const auto found = environment.positions.find(name);
    if (found == environment.positions.end()) return nullptr;
    // Skips the name and its '=': for "PATH=/bin" the offset is 4 + 1 = 5.
    return environment.entries[found->second] + name.size() + 1;
}

void set_value(CommandEnvironment& environment, std::string_view name, std::string_view value,
               Token on_failure) {
    const std::size_t size = name.size() + 1 + value.size() + 1;
    char* entry = static_cast<char*>(std::malloc(size));
    if (entry == nullptr) fail(on_failure);
    std::memcpy(entry, name.data(), name.size());
    entry[name.size()] = '=';
    std::memcpy(entry + name.size() + 1, value.data(), value.size());
    entry[size - 1] = '\0';
    environment.made.emplace_back(entry, size);

    // The key views the new entry, not the caller's name, so it lasts as long as the entry does.
    const std::string_view own_name(entry, name.size());
    // The candidate position is that of the null pointer: with three entries and the null, 4 - 1 =
    // 3.
    const auto [position, added] =
        environment.positions.try_emplace(own_name, environment.entries.size() - 1);
    if (added) {
        // In place of the terminating null pointer, which moves one on.
        environment.entries.back() = entry;
        environment.entries.push_back(nullptr);
    } else {
        // A replaced entry made here stays in the made list, so its old value is still wiped.
        environment.entries[position->second] = entry;
    }
}

void install(CommandEnvironment& environment) { environ = environment.entries.data(); }

void wipe_made(CommandEnvironment& environment) noexcept {
    // Also zeroes the names that index keys may view, so no lookup or set may follow.
    for (const std::span<char> entry : environment.made)
        ::explicit_bzero(entry.data(), entry.size());
}

}  // namespace tulvane
