// libFuzzer target for the front end: random argument vectors, environments
// and login program answers go through the entry's classification, the login
// keychain lookup and the run command's scan and roads. Every input must end
// in exactly one documented way: a return with 0 or 64, one documented
// error line with its status, or the exec of COMMAND.
//
// The process-ending calls are wrapped at link time (--wrap=exit,execvp)
// so that each input returns here instead of ending the fuzzer, and so are
// the calls that start the login program (--wrap=pipe2,posix_spawn,waitpid): the
// pipe carries the input's answer and no process is started. The keychain path is always relative
// or names no file, so no input reaches a keychain, a lock or a prompt.
#include <setjmp.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "cli/entry.h"
#include "version.h"

extern "C" {
[[noreturn]] void __real_exit(int status);
[[noreturn]] void __wrap_exit(int status);
int __wrap_execvp(const char* file, char* const argv[]);
int __real_pipe2(int fds[2], int flags);
int __wrap_pipe2(int fds[2], int flags);
int __real_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
int __wrap_posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
pid_t __real_waitpid(pid_t pid, int* status, int options);
pid_t __wrap_waitpid(pid_t pid, int* status, int options);
void __sanitizer_set_report_fd(void* fd);
}

namespace {

enum Outcome { returned = 0, exited = 1, executed = 2 };

jmp_buf back_to_driver;
bool in_entry = false;  // the fuzzer's own exit must still end the process
int exit_status = 0;
char* const* executed_argv = nullptr;
std::string login_answer;
int login_wait_status = 0;

}  // namespace

extern "C" void __wrap_exit(int status) {
    if (!in_entry) __real_exit(status);
    in_entry = false;
    exit_status = status;
    longjmp(back_to_driver, exited);
}

extern "C" int __wrap_execvp(const char*, char* const argv[]) {
    in_entry = false;
    executed_argv = argv;
    longjmp(back_to_driver, executed);
}

// The login program's pipe is a real one that already holds the answer (inputs
// are far shorter than a pipe's capacity); its pid names no process.
constexpr pid_t login_pid = 0x7fffffff;

extern "C" int __wrap_pipe2(int fds[2], int flags) {
    const int made = __real_pipe2(fds, flags);
    if (made != 0 || !in_entry) return made;
    const std::size_t size = login_answer.size();
    if (size > 0 && ::write(fds[1], login_answer.data(), size) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    return 0;
}

extern "C" int __wrap_posix_spawn(pid_t* pid, const char* path,
                                  const posix_spawn_file_actions_t* actions,
                                  const posix_spawnattr_t* attributes, char* const argv[],
                                  char* const envp[]) {
    if (!in_entry) return __real_posix_spawn(pid, path, actions, attributes, argv, envp);
    *pid = login_pid;
    return 0;
}

extern "C" pid_t __wrap_waitpid(pid_t pid, int* status, int options) {
    if (pid != login_pid) return __real_waitpid(pid, status, options);
    *status = login_wait_status;
    return pid;
}

namespace {

constexpr std::string_view usage_start = "Store environment secrets";
// WORD --help: the command's part of the usage text.
constexpr std::string_view command_usage_start = "Usage:\n  tulvane ";
using tulvane::version_line;

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == separator) {
            parts.emplace_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

std::string drain(int fd) {
    std::string text;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    text.resize(static_cast<std::size_t>(size));
    if (size > 0 && ::pread(fd, text.data(), text.size(), 0) != size) std::abort();
    if (::ftruncate(fd, 0) != 0) std::abort();
    ::lseek(fd, 0, SEEK_SET);
    return text;
}

// One error line of the documented forms, with the status that goes with it.
bool is_documented_failure(const std::string& line, int status) {
    constexpr std::string_view prefix = "tulvane_error=";
    if (line.size() < prefix.size() + 1 || line.compare(0, prefix.size(), prefix) != 0 ||
        line.back() != '\n' || line.find('\n') != line.size() - 1) {
        return false;
    }
    const std::string fields = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    for (const tulvane::TokenRow& row : tulvane::token_table) {
        if (fields == row.text) return status == row.status;
    }
    static const std::regex key_line(
        "key=[A-Za-z_][A-Za-z0-9_]* (missing_or_invalid|environment_value=missing)");
    static const std::regex exec_line("exec_failed errno=[0-9]+");
    static const std::regex status_line("operation_open_keychain status=(-?[0-9]+) message=[^\n]*");
    std::smatch match;
    if (std::regex_match(fields, match, key_line)) {
        return status == (match[1] == "missing_or_invalid" ? 66 : 69);
    }
    if (std::regex_match(fields, exec_line)) return status == 69;
    if (std::regex_match(fields, match, status_line)) {
        return status == (match[1] == "-128" ? 77 : 69);
    }
    return false;
}

int capture_stdout = -1;
int capture_stderr = -1;

}  // namespace

// An input ends the way the process would, without freeing what it holds
// at that point: what is left behind is not a leak of the program's.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Sanitizer reports still reach the real standard error.
    static int report_fd = ::dup(STDERR_FILENO);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(report_fd)));
    capture_stdout = ::memfd_create("stdout", MFD_CLOEXEC);
    capture_stderr = ::memfd_create("stderr", MFD_CLOEXEC);
    return 0;
}

// Input: a flag byte, then three sections separated by 0xFF: the arguments
// (separated by zero bytes), the environment (NAME=VALUE entries separated
// by zero bytes) and the login program's answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    const std::vector<std::string> sections =
        split(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), '\xff');
    std::vector<std::string> arguments = {"tulvane"};
    if (flags & 1) {
        arguments.push_back("--keychain");
        arguments.push_back((flags & 2) ? "relative/k.keychain-db" : "/nonexistent-tulvane/k");
    }
    if (!sections.empty() && !sections[0].empty()) {
        for (std::string& argument : split(sections[0], '\0'))
            arguments.push_back(argument);
    }
    login_answer = sections.size() > 2 ? sections[2] : std::string();
    login_wait_status = (flags & 4) ? 256 : 0;

    ::clearenv();
    if (sections.size() > 1) {
        for (const std::string& entry : split(sections[1], '\0')) {
            const std::size_t equals = entry.find('=');
            if (equals == 0 || equals == std::string::npos) continue;
            ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
        }
    }

    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(arguments.size());

    std::fflush(stdout);
    const int saved_stdout = ::dup(STDOUT_FILENO);
    const int saved_stderr = ::dup(STDERR_FILENO);
    ::dup2(capture_stdout, STDOUT_FILENO);
    ::dup2(capture_stderr, STDERR_FILENO);
    executed_argv = nullptr;
    int returned_status = -1;
    const int outcome = setjmp(back_to_driver);
    if (outcome == returned) {
        in_entry = true;
        returned_status = tulvane::entry(argc, argv.data());
        in_entry = false;
    }
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(saved_stdout);
    ::close(saved_stderr);
    const std::string out = drain(capture_stdout);
    const std::string err = drain(capture_stderr);

    bool documented = false;
    switch (outcome) {
        case returned:
            documented =
                err.empty() &&
                ((returned_status == 0 && (out == version_line || out.starts_with(usage_start) ||
                                           out.starts_with(command_usage_start))) ||
                 (returned_status == 64 && out.starts_with(usage_start)));
            break;
        case exited:
            documented = out.empty() && is_documented_failure(err, exit_status);
            break;
        case executed: {
            // COMMAND is the rest of the vector after a "--".
            const auto first = executed_argv - argv.data();
            documented = out.empty() && err.empty() && first >= 2 && first < argc &&
                         std::strcmp(argv[static_cast<std::size_t>(first - 1)], "--") == 0;
            break;
        }
    }
    if (!documented) {
        std::fprintf(stderr, "undocumented outcome %d (status %d)\nstdout: %s\nstderr: %s\n",
                     outcome, outcome == exited ? exit_status : returned_status, out.c_str(),
                     err.c_str());
        std::abort();
    }
    return 0;
}
