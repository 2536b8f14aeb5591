/*
 * Puts each message together in full before one write_all call to standard error; the functions
 * that end a command also return its exit status.
 */
#include "tools/tulvane-keychain/messages.h"

#include <unistd.h>

#include <string>

#include "platform/platform.h"

namespace tulvane::companion {

void warn(std::string_view operation, std::string_view text) {
    std::string line(program);
    // The text goes in unescaped, so callers escape outside text first, as answer_login_keychain
    // does with printable.
    line.append(": ").append(operation).append(": ").append(text).append("\n");
    platform::write_all(STDERR_FILENO, line);
}

int fail_with(std::string_view operation, std::string_view reason) {
    warn(operation, reason);
    return exit_failure;
}

int usage_error(std::string_view operation, std::string_view synopsis) {
    std::string line("usage: ");
    line.append(program).append(" ").append(operation);
    // An empty synopsis adds no trailing space.
    if (!synopsis.empty()) line.append(" ").append(synopsis);
    line.append("\n");
    platform::write_all(STDERR_FILENO, line);
    return exit_usage;
}

int out_of_memory() noexcept {
    // A fixed literal, because building a std::string here could throw again, and leaving a
    // noexcept function that way calls std::terminate.
    platform::write_all(STDERR_FILENO, "tulvane-keychain: out of memory\n");
    return exit_failure;
}

}  // namespace tulvane::companion
