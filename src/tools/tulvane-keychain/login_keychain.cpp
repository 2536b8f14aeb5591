#include "tools/tulvane-keychain/login_keychain.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/platform.h"
#include "tools/tulvane-keychain/messages.h"

namespace tulvane::companion {

namespace {

constexpr std::string_view login_keychain_name = "login.keychain-db";

bool is_absolute(const char* path) { return path != nullptr && path[0] == '/'; }

}  // namespace

std::optional<std::string> login_keychain_from_environment() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (is_absolute(data_home)) {
        return std::string(data_home) + "/keychains/" + std::string(login_keychain_name);
    }
    const char* home = std::getenv("HOME");
    if (!is_absolute(home)) {
        const passwd* entry = ::getpwuid(::getuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (!is_absolute(home)) return std::nullopt;
    return std::string(home) + "/.local/share/keychains/" + std::string(login_keychain_name);
}

int answer_login_keychain() {
    const std::optional<std::string> path = login_keychain_from_environment();
    if (!path) return fail_with("login-keychain", "no home directory");
    // The answer is one line, so a line feed in the path cannot be told;
    // anything else passes as it is, and tulvane opens what it names. Only a
    // terminal gets it escaped.
    if (path->find('\n') != std::string::npos) {
        return fail_with("login-keychain",
                         "the path holds a line feed: " + platform::printable(*path));
    }
    const std::string shown = ::isatty(STDOUT_FILENO) ? platform::printable(*path) : *path;
    platform::write_all(STDOUT_FILENO, "    \"" + shown + "\"\n");
    return 0;
}

}  // namespace tulvane::companion
