#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace tulvane::platform {

void write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool create_directories(const std::string& path, mode_t mode) noexcept {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT) return false;

    // Parents first, then this component; a racing creator is not a failure.
    const std::size_t slash = path.find_last_of('/', path.size() - 1);
    if (slash != std::string::npos && slash > 0) {
        std::string parent;
        try {
            parent = path.substr(0, slash);
        } catch (...) {
            errno = ENOMEM;
            return false;
        }
        if (!create_directories(parent, mode)) return false;
    }
    if (::mkdir(path.c_str(), mode) == 0) {
        // mkdir applies the umask; the mode asked for is the mode given.
        return ::chmod(path.c_str(), mode) == 0;
    }
    if (errno == EEXIST && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        return true;
    return false;
}

}  // namespace tulvane::platform
