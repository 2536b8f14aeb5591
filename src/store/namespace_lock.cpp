#include "store/namespace_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "base/diagnostics.h"
#include "platform/platform.h"
#include "store/user_entry.h"

namespace tulvane {

namespace {

constexpr mode_t private_directory_mode = 0700;
constexpr mode_t private_file_mode = 0600;

std::string lock_directory() {
    const struct passwd* entry = real_user_entry();
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') {
        fail(Token::home_unavailable);
    }
    std::string directory = entry->pw_dir;
    if (!platform::is_valid_utf8(directory)) fail(Token::home_invalid);
    if (directory.back() != '/') directory += '/';
    directory += lock_directory_below_home;
    return directory;
}

// The lock file must be a regular file of ours, readable by us alone: its
// mode is set when it is another.
bool is_private_regular_file(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::getuid() &&
           ((status.st_mode & 07777) == private_file_mode || ::fchmod(fd, private_file_mode) == 0);
}

// flock, again after a signal: a signal is not a reason to give up.
int lock_file(int fd, int operation) {
    int result;
    do {
        result = ::flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

// A reader that has not recorded itself leaves no process id behind it
// either: one left by an earlier holder, which has ended, is cut, so that a
// process waiting for the reader is not told of that one. Most reads find
// the file empty and write nothing.
void forget_earlier_holder(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size != 0) ::ftruncate(fd, 0);
}

// The process id the holder recorded, or 0 when the file holds none (an
// earlier version left it empty; the holder may not have written it yet).
pid_t recorded_holder(int fd) {
    char text[24];
    const ssize_t length = ::pread(fd, text, sizeof text, 0);
    if (length <= 0) return 0;
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(text, text + length, pid);
    if (error != std::errc() || end == text + length || *end != '\n' || pid <= 0) return 0;
    return pid;
}

// Said once, before the wait, on the terminal where the user waits, or on
// standard error without one: a set left at a prompt holds the lock for as
// long as it stays there.
void tell_waiting(std::string_view namespace_name, pid_t holder) {
    std::string notice = "tulvane: waiting for the lock of namespace ";
    notice += namespace_name;
    notice +=
        holder > 0 ? ", held by process " + std::to_string(holder) : ", held by another process";
    notice += '\n';
    if (!platform::write_terminal(notice)) platform::write_all(STDERR_FILENO, notice);
}

}  // namespace

int acquire_namespace_lock(std::string_view namespace_name, LockHolder holder) {
    const std::string directory = lock_directory();
    if (!platform::create_directories(directory, private_directory_mode)) {
        fail(Token::lock_directory_unavailable);
    }
    // An existing directory may have been made by someone else, or loosened.
    if (::chmod(directory.c_str(), private_directory_mode) != 0) {
        fail(Token::lock_directory_unavailable);
    }

    const std::string path = directory + '/' + std::string(namespace_name) + ".lock";
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, private_file_mode);
    if (fd < 0) fail(Token::lock_open_failed);
    if (!is_private_regular_file(fd)) {
        ::close(fd);
        fail(Token::lock_invalid);
    }
    if (lock_file(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        if (busy) tell_waiting(namespace_name, recorded_holder(fd));
        if (!busy || lock_file(fd, LOCK_EX) != 0) {
            ::close(fd);
            fail(Token::lock_failed);
        }
    }
    if (holder == LockHolder::writer) {
        record_lock_holder(fd);
    } else {
        forget_earlier_holder(fd);
    }
    return fd;
}

// The id goes first and the rest is cut after it, so that a waiting process
// never finds the file empty in between.
void record_lock_holder(int fd) noexcept {
    char text[24];
    const auto [end, error] = std::to_chars(text, text + sizeof text - 1, ::getpid());
    if (error != std::errc()) return;
    *end = '\n';
    const auto length = static_cast<std::size_t>(end + 1 - text);
    if (::pwrite(fd, text, length, 0) == static_cast<ssize_t>(length)) {
        ::ftruncate(fd, static_cast<off_t>(length));
    }
}

}  // namespace tulvane
