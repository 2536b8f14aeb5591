#include "cli/keychain_path.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/diagnostics.h"

namespace tulvane {

namespace {

// One line of answer: 1027 characters and the terminating zero.
constexpr int answer_buffer_size = 1028;

#ifdef __APPLE__
std::string login_keychain_command() { return "/usr/bin/security login-keychain"; }
#else
// The companion tool sits beside the running executable. Its directory is
// quoted for the shell, so that no path can change what the shell runs, and
// the shell execs it rather than waiting for it in a process of its own.
std::string shell_quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string login_keychain_command() {
    char executable[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof executable) {
        fail(Token::keychain_login_unavailable);
    }
    std::string directory(executable, static_cast<std::size_t>(length));
    directory.erase(directory.find_last_of('/') + 1);
    return "exec " + shell_quoted(directory + "tulvane-keychain") + " login-keychain";
}
#endif

// The C locale's whitespace; bytes at or above 0x80 never count.
bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

OwnedText login_keychain_path() {
    const std::string command = login_keychain_command();
    // The tool's standard error is left alone: what it says reaches the user.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) fail(Token::keychain_login_unavailable);

    char answer[answer_buffer_size] = {};
    const bool got_line = std::fgets(answer, answer_buffer_size, pipe) != nullptr;
    const int wait_status = ::pclose(pipe);
    if (!got_line) fail(Token::keychain_login_unavailable);
    if (wait_status != 0) fail(Token::keychain_login_unavailable);

    char* begin = answer;
    while (is_c_space(*begin))
        ++begin;
    char* end = begin + std::strlen(begin);
    while (end > begin && is_c_space(end[-1]))
        --end;
    if (end - begin >= 2 && begin[0] == '"' && end[-1] == '"') {
        ++begin;
        --end;
    }
    *end = '\0';
    if (begin[0] != '/') fail(Token::keychain_login_unavailable);

    OwnedText path(::strdup(begin));
    if (!path) fail(Token::memory_unavailable);
    return path;
}

}  // namespace tulvane
