#include "store/namespace_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/diagnostics.h"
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

// The lock file must be a regular file of ours, readable by us alone.
bool is_private_regular_file(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::getuid() &&
           ::fchmod(fd, private_file_mode) == 0;
}

}  // namespace

int acquire_namespace_lock(std::string_view namespace_name) {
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
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;  // a signal is not a reason to give up
        ::close(fd);
        fail(Token::lock_failed);
    }
    return fd;
}

}  // namespace tulvane
