// pam_tulvane: the login keychain unlocked with the password typed at login,
// and its password kept in step with the login password.
//
// auth keeps the password the stack has read; session hands it to
// `tulvane-keychain unlock-keychain`, run as the user; password hands the
// old and the new one to `tulvane-keychain set-keychain-password`. The
// companion does the keychain's work, so that the login process loads
// neither SQLite nor libsodium and an unlock at login is the same code as
// one at the terminal. The module never decides a login, never fails a
// session or a password change, and says every outcome in one line to the
// authentication log.
//
// It runs inside programs that are not ours (login, greeters, su, sshd):
// no exceptions, no C++ run-time, nothing that allocates in a child of a
// process that may have threads.
#define PAM_SM_AUTH
#define PAM_SM_SESSION
#define PAM_SM_PASSWORD
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/keyctl.h>
#include <pwd.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/tulvane-keychain/login_unlock_record.h"

namespace {

// Where the companion is, from the folder of this module's file: fixed at
// build time for the build's layout (lib/security beside bin) and for the
// installed one (lib/TRIPLET/security under the prefix).
constexpr const char* companion_place = TULVANE_COMPANION_PLACE;
constexpr const char* password_data = "tulvane-login-password";
constexpr const char* default_path = "PATH=/usr/bin:/bin";
constexpr std::size_t max_groups = 1024;
constexpr std::size_t max_environment = 8;
constexpr std::size_t companion_error_size = 1024;

struct Options {
    bool debug = false;
    bool has_timeout = false;
    char timeout[11] = {};  // decimal seconds, as unlock-keychain -t takes them
};

// The login password in a mapping of its own: locked in memory, left out
// of core files, wiped and unmapped by the PAM data's cleanup.
struct LockedPassword {
    std::size_t mapping_size;
    std::size_t length;
    char bytes[1];  // length bytes and a NUL; the mapping holds them all
};

void forget_password(pam_handle_t*, void* data, int) {
    auto* password = static_cast<LockedPassword*>(data);
    const std::size_t size = password->mapping_size;
    explicit_bzero(password, size);
    ::munlock(password, size);
    ::munmap(password, size);
}

LockedPassword* lock_password(const char* text) {
    const std::size_t length = std::strlen(text);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t size = (sizeof(LockedPassword) + length + page - 1) / page * page;
    void* mapping =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    // Locked before the password is in it: it never reaches the swap.
    // Where the limit refuses the lock, the page is still kept out of core
    // files and wiped at the end.
    ::mlock(mapping, size);
    ::madvise(mapping, size, MADV_DONTDUMP);
    auto* password = static_cast<LockedPassword*>(mapping);
    password->mapping_size = size;
    password->length = length;
    std::memcpy(password->bytes, text, length + 1);
    return password;
}

bool parse_seconds(const char* text, char (&out)[11]) {
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > 10) return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (value > UINT32_MAX) return false;
    std::memcpy(out, text, length + 1);
    return true;
}

Options parse_options(pam_handle_t* pamh, int argc, const char** argv) {
    Options options;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "debug") == 0) {
            options.debug = true;
        } else if (std::strncmp(argv[i], "timeout=", 8) == 0 &&
                   parse_seconds(argv[i] + 8, options.timeout)) {
            options.has_timeout = true;
        } else {
            pam_syslog(pamh, LOG_ERR, "unknown option ignored: %s", argv[i]);
        }
    }
    return options;
}

// A line of text built in a fixed buffer, cut where it would not fit.
struct Line {
    char text[tulvane::login_unlock::max_line] = {};
    std::size_t length = 0;

    void add(const char* part, std::size_t count) {
        const std::size_t room = sizeof text - 1 - length;
        if (count > room) count = room;
        std::memcpy(text + length, part, count);
        length += count;
        text[length] = '\0';
    }
    void add(const char* part) { add(part, std::strlen(part)); }
};

// What the child tells the parent, and the record keeps.
struct Outcome {
    bool done = false;  // unlocked, or the password changed
    Line cause;
};

// What the child needs, made before the fork: after it, only system calls.
struct Task {
    const char* operation;  // the companion's command word
    uid_t uid;
    gid_t gid;
    gid_t groups[max_groups];
    int group_count;
    char companion[PATH_MAX];
    char home[PATH_MAX + 8];
    char user[LOGIN_NAME_MAX + 8];
    char logname[LOGIN_NAME_MAX + 8];
    char runtime_dir[PATH_MAX + 20];  // "XDG_RUNTIME_DIR=..."
    char data_home[PATH_MAX + 20];    // "XDG_DATA_HOME=...", or empty
    const char* argv[6];
    const char* envp[max_environment];
    const char* input[2];  // the passwords, one a line, where the stack keeps them
    std::size_t input_length[2];
    int inputs;
    bool keep_record;         // a session's unlock: the record for doctor
    const char* known_cause;  // why the companion is not run, when known before
};

bool printf_into(char* buffer, std::size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return written >= 0 && static_cast<std::size_t>(written) < size;
}

// The companion's path from this module's own file, both with their links
// resolved, so that the directories checked are the ones the exec passes.
bool companion_path(char (&out)[PATH_MAX]) {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&forget_password), &info) == 0 ||
        info.dli_fname == nullptr) {
        return false;
    }
    char module[PATH_MAX];
    if (::realpath(info.dli_fname, module) == nullptr) return false;
    char* slash = std::strrchr(module, '/');
    if (slash == nullptr) return false;
    *slash = '\0';
    char joined[PATH_MAX];
    if (!printf_into(joined, sizeof joined, "%s/%s", module, companion_place)) return false;
    return ::realpath(joined, out) != nullptr;
}

// The runtime directory the unlock keeps its key in: the login's
// XDG_RUNTIME_DIR once pam_systemd has set it, else /run/user/UID, as the
// companion itself looks. Never the login program's own variable: su's
// is its caller's.
void runtime_directory(pam_handle_t* pamh, uid_t uid, char* out, std::size_t size) {
    const char* given = pam_getenv(pamh, "XDG_RUNTIME_DIR");
    if (given != nullptr && given[0] == '/' && printf_into(out, size, "%s", given)) return;
    printf_into(out, size, "/run/user/%u", static_cast<unsigned>(uid));
}

// Everything but the passwords; false with the cause when the task cannot
// be made.
bool prepare(pam_handle_t* pamh, const char* operation, const Options& options, Task& task,
             Line& cause) {
    const void* item = nullptr;
    const char* user = nullptr;
    if (pam_get_item(pamh, PAM_USER, &item) == PAM_SUCCESS) user = static_cast<const char*>(item);
    if (user == nullptr || user[0] == '\0') {
        cause.add("no user name");
        return false;
    }
    passwd entry{};
    passwd* found = nullptr;
    char buffer[16384];
    if (::getpwnam_r(user, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        cause.add("no such user");
        return false;
    }
    task.operation = operation;
    task.uid = entry.pw_uid;
    task.gid = entry.pw_gid;
    int count = static_cast<int>(max_groups);
    if (::getgrouplist(entry.pw_name, entry.pw_gid, task.groups, &count) < 0) {
        cause.add("the user is in too many groups");
        return false;
    }
    task.group_count = count;
    if (!companion_path(task.companion)) {
        cause.add("tulvane-keychain is not installed beside the module");
        return false;
    }
    char runtime[PATH_MAX];
    runtime_directory(pamh, entry.pw_uid, runtime, sizeof runtime);
    if (!printf_into(task.home, sizeof task.home, "HOME=%s", entry.pw_dir) ||
        !printf_into(task.user, sizeof task.user, "USER=%s", entry.pw_name) ||
        !printf_into(task.logname, sizeof task.logname, "LOGNAME=%s", entry.pw_name) ||
        !printf_into(task.runtime_dir, sizeof task.runtime_dir, "XDG_RUNTIME_DIR=%s", runtime)) {
        cause.add("the user's home or runtime directory is too long");
        return false;
    }
    // Where the user's session keeps its data, if the stack has said so
    // (pam_env): the login keychain is looked for there, as in the session.
    task.data_home[0] = '\0';
    const char* data_home = pam_getenv(pamh, "XDG_DATA_HOME");
    if (data_home != nullptr && data_home[0] == '/') {
        printf_into(task.data_home, sizeof task.data_home, "XDG_DATA_HOME=%s", data_home);
    }
    std::size_t e = 0;
    task.envp[e++] = default_path;
    task.envp[e++] = task.home;
    task.envp[e++] = task.user;
    task.envp[e++] = task.logname;
    task.envp[e++] = task.runtime_dir;
    if (task.data_home[0] != '\0') task.envp[e++] = task.data_home;
    task.envp[e] = nullptr;
    std::size_t a = 0;
    task.argv[a++] = "tulvane-keychain";
    task.argv[a++] = operation;
    if (options.has_timeout && std::strcmp(operation, "unlock-keychain") == 0) {
        task.argv[a++] = "-t";
        task.argv[a++] = options.timeout;
    }
    task.argv[a++] = "--password-stdin";
    task.argv[a] = nullptr;
    task.inputs = 0;
    task.keep_record = false;
    task.known_cause = nullptr;
    return true;
}

// ---------------------------------------------------------------------------
// In the child

void write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Reads until the end of input or until capacity bytes have come; returns
// how many came.
std::size_t read_all(int fd, char* data, std::size_t capacity) {
    std::size_t length = 0;
    while (length < capacity) {
        const ssize_t n = ::read(fd, data + length, capacity - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        length += static_cast<std::size_t>(n);
    }
    return length;
}

// The user's uid, gid and groups, all of them, and no way back; checked,
// not assumed.
bool become_user(const Task& task) {
    if (::geteuid() == 0 || ::getuid() == 0) {
        if (::setgroups(static_cast<std::size_t>(task.group_count), task.groups) != 0 ||
            ::setresgid(task.gid, task.gid, task.gid) != 0 ||
            ::setresuid(task.uid, task.uid, task.uid) != 0) {
            return false;
        }
    }
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return false;
    if (r != task.uid || e != task.uid || s != task.uid || rg != task.gid || eg != task.gid ||
        sg != task.gid) {
        return false;
    }
    if (task.uid != 0 && ::setresuid(0, 0, 0) == 0) return false;
    return true;
}

// The path and every folder above it changeable by root alone: the
// program that is given the user's password is the one installed. Others
// may write a sticky folder further up, such as /tmp, where they can
// neither rename nor remove root's folder; not the folder that holds the
// program, as for the login program and the keychain.
bool trusted_path(const char* path, Line& cause) {
    char prefix[PATH_MAX];
    const std::size_t length = std::strlen(path);
    const char* last_slash = std::strrchr(path, '/');
    const std::size_t holder =
        last_slash == nullptr ? 0 : static_cast<std::size_t>(last_slash - path);
    // "/", each folder below it, then the program itself.
    for (std::size_t end = 1; end <= length; ++end) {
        if (end < length && end != 1 && path[end] != '/') continue;
        std::memcpy(prefix, path, end);
        prefix[end] = '\0';
        struct stat st {};
        const bool ok = ::stat(prefix, &st) == 0 && st.st_uid == 0 &&
                        ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
                         (end < holder && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0));
        if (!ok) {
            cause.add("tulvane-keychain is not trusted: ");
            cause.add(prefix);
            cause.add(" can be changed by someone other than root");
            return false;
        }
    }
    return true;
}

// The companion's failure line without "tulvane-keychain: OPERATION: ".
const char* companion_reason(char* text, const char* operation) {
    char* end = std::strchr(text, '\n');
    if (end != nullptr) *end = '\0';
    char prefix[64];
    printf_into(prefix, sizeof prefix, "tulvane-keychain: %s: ", operation);
    const std::size_t length = std::strlen(prefix);
    return std::strncmp(text, prefix, length) == 0 ? text + length : text;
}

bool has_status(const char* reason, const char* status) {
    char wanted[16];
    printf_into(wanted, sizeof wanted, "(%s)", status);
    const std::size_t length = std::strlen(reason);
    const std::size_t tail = std::strlen(wanted);
    return length >= tail && std::strcmp(reason + length - tail, wanted) == 0;
}

// Runs the companion as the user with the passwords on its standard input.
void run_companion(const Task& task, Outcome& outcome) {
    int input[2];
    int errors[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(errors, O_CLOEXEC) != 0) {
        outcome.cause.add("no pipe to tulvane-keychain");
        return;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        outcome.cause.add("cannot start tulvane-keychain");
        return;
    }
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (::dup2(input[0], STDIN_FILENO) < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
            ::dup2(errors[1], STDERR_FILENO) < 0) {
            ::_exit(127);
        }
        // Nothing of the login program's open files: its terminal, its
        // sockets.
        ::close_range(3, ~0U, 0);
        ::execve(task.companion, const_cast<char* const*>(task.argv),
                 const_cast<char* const*>(task.envp));
        char line[PATH_MAX + 64];
        printf_into(line, sizeof line, "cannot run %s: %s\n", task.companion, std::strerror(errno));
        write_all(STDERR_FILENO, line, std::strlen(line));
        ::_exit(127);
    }
    ::close(input[0]);
    ::close(errors[1]);
    for (int i = 0; i < task.inputs; ++i) {
        write_all(input[1], task.input[i], task.input_length[i]);
        write_all(input[1], "\n", 1);
    }
    ::close(input[1]);
    char text[companion_error_size] = {};
    read_all(errors[0], text, sizeof text - 1);
    ::close(errors[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const char* reason = companion_reason(text, task.operation);
    if (success && reason[0] == '\0') {
        outcome.done = true;
    } else if (has_status(reason, "-25294")) {
        outcome.cause.add("no login keychain");
    } else if (has_status(reason, "-25293")) {
        outcome.cause.add(std::strcmp(task.operation, "unlock-keychain") == 0
                              ? "the login keychain's password is not the login password"
                              : "the login keychain's password is not the old login password");
    } else {
        outcome.cause.add("keychain refused: ");
        outcome.cause.add(reason[0] != '\0' ? reason : "tulvane-keychain ended without a word");
    }
}

// The record for doctor, written whole under a name of its own and renamed
// into place, in the runtime directory only when it is the user's alone.
void keep_record(const Task& task, const Outcome& outcome) {
    const char* directory = task.runtime_dir + std::strlen("XDG_RUNTIME_DIR=");
    const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != task.uid || (st.st_mode & 077) != 0) {
        ::close(fd);
        return;
    }
    const long session = ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
    char text[3 * tulvane::login_unlock::max_line];
    printf_into(text, sizeof text, "%s%ld\n%s%s\n%s%s\n", tulvane::login_unlock::session_key,
                session < 0 ? 0L : session, tulvane::login_unlock::unlocked_key,
                outcome.done ? "yes" : "no", tulvane::login_unlock::cause_key, outcome.cause.text);
    char name[64];
    printf_into(name, sizeof name, "%s.%d", tulvane::login_unlock::file_name,
                static_cast<int>(::getpid()));
    const int file = ::openat(fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file >= 0) {
        write_all(file, text, std::strlen(text));
        const bool written = ::fchmod(file, 0600) == 0 && ::fsync(file) == 0;
        ::close(file);
        if (!written || ::renameat(fd, name, fd, tulvane::login_unlock::file_name) != 0) {
            ::unlinkat(fd, name, 0);
        }
    }
    ::close(fd);
}

[[noreturn]] void child(const Task& task, int result) {
    // No core file, no tracer: the passwords are in this memory.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    signal(SIGPIPE, SIG_IGN);
    // Away from the login's terminal: nothing here may ask there.
    ::setsid();
    Outcome outcome;
    if (!become_user(task)) {
        outcome.cause.add("cannot become the user");
    } else if (task.known_cause != nullptr) {
        outcome.cause.add(task.known_cause);
    } else if (trusted_path(task.companion, outcome.cause)) {
        run_companion(task, outcome);
    }
    if (task.keep_record) keep_record(task, outcome);
    write_all(result, outcome.done ? "1" : "0", 1);
    write_all(result, outcome.cause.text, outcome.cause.length);
    ::_exit(0);
}

// ---------------------------------------------------------------------------
// In the module

// Runs the task in a child and waits for it; the child's outcome, or the
// cause it could not start.
Outcome run_task(pam_handle_t* pamh, const Options& options, Task& task) {
    Outcome outcome;
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0) {
        outcome.cause.add("no pipe to the child");
        return outcome;
    }
    // The program may ignore its children's ends, which waitpid must see.
    struct sigaction default_action {};
    struct sigaction saved {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(SIGCHLD, &default_action, &saved);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(result[0]);
        child(task, result[1]);
    }
    ::close(result[1]);
    if (pid < 0) {
        outcome.cause.add("cannot start the child");
    } else {
        char text[tulvane::login_unlock::max_line + 1] = {};
        const std::size_t length = read_all(result[0], text, sizeof text - 1);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (length == 0) {
            outcome.cause.add("the child ended without a word");
        } else {
            outcome.done = text[0] == '1';
            outcome.cause.add(text + 1, length - 1);
        }
    }
    ::close(result[0]);
    ::sigaction(SIGCHLD, &saved, nullptr);
    if (options.debug) {
        pam_syslog(pamh, LOG_DEBUG, "ran %s %s as uid %u", task.companion, task.operation,
                   static_cast<unsigned>(task.uid));
    }
    return outcome;
}

const char* user_name(pam_handle_t* pamh) {
    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_USER, &item) != PAM_SUCCESS || item == nullptr) return "?";
    return static_cast<const char*>(item);
}

const char* authtok(pam_handle_t* pamh, int type) {
    const void* item = nullptr;
    if (pam_get_item(pamh, type, &item) != PAM_SUCCESS) return nullptr;
    const auto* text = static_cast<const char*>(item);
    return text != nullptr && text[0] != '\0' ? text : nullptr;
}

// A line feed ends a password on the companion's standard input.
bool readable_password(const char* password) { return std::strchr(password, '\n') == nullptr; }

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv) {
    const Options options = parse_options(pamh, argc, argv);
    // Never asked for: only what the modules above have read.
    const char* password = authtok(pamh, PAM_AUTHTOK);
    if (password == nullptr) {
        if (options.debug) pam_syslog(pamh, LOG_DEBUG, "no password to keep");
        return PAM_IGNORE;
    }
    LockedPassword* kept = lock_password(password);
    if (kept != nullptr &&
        pam_set_data(pamh, password_data, kept, forget_password) != PAM_SUCCESS) {
        forget_password(pamh, kept, 0);
    }
    return PAM_IGNORE;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }

PAM_EXTERN int pam_sm_open_session(pam_handle_t* pamh, int, int argc, const char** argv) {
    const Options options = parse_options(pamh, argc, argv);
    const void* data = nullptr;
    const auto* password = pam_get_data(pamh, password_data, &data) == PAM_SUCCESS
                               ? static_cast<const LockedPassword*>(data)
                               : nullptr;
    Task task;
    Outcome outcome;
    if (prepare(pamh, "unlock-keychain", options, task, outcome.cause)) {
        // Without a password the child still runs, as the user, to leave
        // the record of why nothing was unlocked.
        task.keep_record = true;
        if (password == nullptr) {
            task.known_cause = "no password: the login used no password";
        } else if (!readable_password(password->bytes)) {
            task.known_cause = "keychain refused: the login password holds a line feed";
        } else {
            task.input[0] = password->bytes;
            task.input_length[0] = password->length;
            task.inputs = 1;
        }
        outcome = run_task(pamh, options, task);
    }
    // Used once: the locked page is wiped now (its cleanup, on replacing)
    // rather than at the end of the login.
    pam_set_data(pamh, password_data, nullptr, nullptr);
    if (outcome.done) {
        pam_syslog(pamh, LOG_INFO, "login keychain of %s unlocked", user_name(pamh));
        return PAM_SUCCESS;
    }
    pam_syslog(pamh, LOG_NOTICE, "login keychain of %s not unlocked: %s", user_name(pamh),
               outcome.cause.text);
    return PAM_IGNORE;
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }

PAM_EXTERN int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    if ((flags & PAM_UPDATE_AUTHTOK) == 0) return PAM_IGNORE;
    const Options options = parse_options(pamh, argc, argv);
    const char* old_password = authtok(pamh, PAM_OLDAUTHTOK);
    const char* new_password = authtok(pamh, PAM_AUTHTOK);
    Task task;
    Outcome outcome;
    if (!prepare(pamh, "set-keychain-password", options, task, outcome.cause)) {
        // Nothing of the user's can be reached: only the log says why.
    } else if (old_password == nullptr || new_password == nullptr) {
        outcome.cause.add("no password: the change gave no old and new password");
    } else if (!readable_password(old_password) || !readable_password(new_password)) {
        outcome.cause.add("keychain refused: a login password holds a line feed");
    } else {
        task.input[0] = old_password;
        task.input_length[0] = std::strlen(old_password);
        task.input[1] = new_password;
        task.input_length[1] = std::strlen(new_password);
        task.inputs = 2;
        outcome = run_task(pamh, options, task);
    }
    if (outcome.done) {
        pam_syslog(pamh, LOG_INFO, "login keychain password of %s changed with the login password",
                   user_name(pamh));
    } else {
        pam_syslog(pamh, LOG_NOTICE, "login keychain password of %s not changed: %s",
                   user_name(pamh), outcome.cause.text);
    }
    return PAM_IGNORE;
}

}  // extern "C"
