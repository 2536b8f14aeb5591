#include "cli/keychain_path.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "base/diagnostics.h"

namespace tulvane {

namespace {

// One line of answer: 1027 characters and the terminating zero.
constexpr int answer_buffer_size = 1028;

// Reads the tool's first line into the zeroed answer, as fgets does: at most
// 1027 characters, the rest unread. Returns how many came, zero bytes too,
// which fgets would leave no way to tell from the line's end.
int read_first_line(FILE* pipe, char (&answer)[answer_buffer_size]) {
    int taken = 0;
    while (taken < answer_buffer_size - 1) {
        const int c = std::getc(pipe);
        if (c == EOF) break;
        answer[taken++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    return taken;
}

// Each returns the tool's wait status, or -1 when none was obtained, as
// pclose returns it.

// The macOS build asks the platform's own tool, through a shell. It is plain
// POSIX, so every build compiles it, and only the macOS build runs it.
[[maybe_unused]] int ask_platform_tool(char (&answer)[answer_buffer_size], int& line_length) {
    FILE* pipe = ::popen("/usr/bin/security login-keychain", "r");
    if (pipe == nullptr) fail(Token::keychain_login_unavailable);
    line_length = read_first_line(pipe, answer);
    return ::pclose(pipe);
}

#ifndef __APPLE__
// The program that answers as `tulvane-keychain login-keychain` does sits in
// the libexec folder beside the running executable's (bin/tulvane,
// libexec/tulvane/login-keychain), and runs without a shell in between: no
// quoting to get right, one exec fewer.
constexpr std::string_view login_program = "../libexec/tulvane/login-keychain";

std::string login_program_path() {
    char executable[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof executable) {
        fail(Token::keychain_login_unavailable);
    }
    std::string path(executable, static_cast<std::size_t>(length));
    path.erase(path.find_last_of('/') + 1);
    return path.append(login_program);
}

// Only a program that root or the user put there is run: tulvane copied
// into a private directory under /tmp finds ../libexec in /tmp itself, where
// anyone may make one.
std::string trusted_login_program() {
    std::string resolved;
    std::string offending;
    switch (platform::check_program(login_program_path(), resolved, offending)) {
        case platform::PlaceVerdict::safe:
            return resolved;
        case platform::PlaceVerdict::unsafe:
            fail_login_program_unsafe(platform::printable(resolved),
                                      platform::printable(offending));
        case platform::PlaceVerdict::failed:
            break;
    }
    fail(Token::keychain_login_unavailable);
}

int ask_login_program(char (&answer)[answer_buffer_size], int& line_length) {
    std::string path = trusted_login_program();
    char* const argv[] = {path.data(), nullptr};

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) fail(Token::keychain_login_unavailable);
    // Only the write end becomes the tool's standard output (dup2 clears
    // close-on-exec there); its standard error is the user's.
    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0 ||
        ::posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO) != 0) {
        fail(Token::keychain_login_unavailable);
    }
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) fail(Token::keychain_login_unavailable);

    FILE* pipe = ::fdopen(ends[0], "r");
    if (pipe == nullptr) fail(Token::keychain_login_unavailable);
    line_length = read_first_line(pipe, answer);
    // Closed before the wait, as pclose does: a tool still writing gets
    // SIGPIPE rather than blocking us.
    std::fclose(pipe);
    int wait_status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &wait_status, 0);
    } while (waited < 0 && errno == EINTR);
    return waited == pid ? wait_status : -1;
}
#endif

int ask_login_tool(char (&answer)[answer_buffer_size], int& line_length) {
#ifdef __APPLE__
    return ask_platform_tool(answer, line_length);
#else
    return ask_login_program(answer, line_length);
#endif
}

// The C locale's whitespace; bytes at or above 0x80 never count.
bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

OwnedText login_keychain_path() {
    // The tool's standard error is left alone: what it says reaches the user.
    char answer[answer_buffer_size] = {};
    int line_length = 0;
    const int wait_status = ask_login_tool(answer, line_length);
    if (line_length == 0) fail(Token::keychain_login_unavailable);
    if (wait_status != 0) fail(Token::keychain_login_unavailable);
    // The path is passed on as the tool gave it, or not at all: a zero byte
    // would cut it short.
    if (std::memchr(answer, '\0', static_cast<std::size_t>(line_length)) != nullptr) {
        fail(Token::keychain_login_unavailable);
    }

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
