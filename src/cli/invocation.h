#pragma once

#include <cstdlib>
#include <memory>

namespace tulvane {

// What a command handler receives. The argument vector is borrowed and never
// modified; the keychain path is either the --keychain argument itself or the
// login keychain path that main owns.
struct Invocation {
    int argc;
    char** argv;
    int command_index;
    const char* keychain_path;
};

struct FreeDeleter {
    void operator()(void* memory) const noexcept { std::free(memory); }
};
// A text obtained from malloc, strdup and the like.
using OwnedText = std::unique_ptr<char, FreeDeleter>;

}  // namespace tulvane
