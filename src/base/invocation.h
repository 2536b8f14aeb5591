#pragma once

#include <cstdlib>
#include <memory>
#include <span>

namespace tulvane {

// What a command handler receives. The argument vector is borrowed and never
// modified; the keychain path is either the --keychain argument itself or the
// login keychain path that main owns.
struct Invocation {
    int argc;
    char** argv;
    int command_index;
    const char* keychain_path;
    // Whether keychain_path is the login keychain's, as the entry decided it
    // from the command line: the one place that knows.
    bool login_keychain;
};

// The arguments after the command word: each handler reads its own.
inline std::span<char* const> command_arguments(const Invocation& invocation) {
    return {invocation.argv + invocation.command_index + 1, invocation.argv + invocation.argc};
}

struct FreeDeleter {
    void operator()(void* memory) const noexcept { std::free(memory); }
};
// A text obtained from malloc, strdup and the like.
using OwnedText = std::unique_ptr<char, FreeDeleter>;

}  // namespace tulvane
