/*
 * Writes text to a descriptor, makes chains of directories, and judges whether anyone but root or
 * the effective user could have changed a program. The judgement starts in check_program, which
 * resolves links first, hands the result to check_directories, and looks at the file itself last.
 * Both put owner and mode through only_root_or_user_changes. A verdict of failed means the
 * question could not be answered, with the reason in errno; unsafe means it was answered against
 * the path.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/platform.h"

namespace tulvane::platform {

void write_all(int fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        // Any other failure, or a write of nothing, drops the rest of the text without telling the
        // caller.
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

namespace {

// Only root or the user may change it; others may write a sticky directory
// when sticky_suffices.
bool only_root_or_user_changes(const struct stat& status, bool sticky_suffices) noexcept {
    const uid_t owner = status.st_uid;
    // The owner is judged before the mode bits, since an owner can change the mode at will.
    if (owner != 0 && owner != ::geteuid()) return false;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    return sticky_suffices && (status.st_mode & S_ISVTX) != 0;
}

}  // namespace

// Expects an absolute path with its links resolved, since stat would follow them. For
// /opt/bin/tool it judges /, /opt and /opt/bin in that order and stops at the first refusal.
PlaceVerdict check_directories(const std::string& resolved, std::string* offending) noexcept {
    try {
        const std::size_t last = resolved.find_last_of('/');
        std::size_t end = 0;
        while ((end = resolved.find('/', end)) != std::string::npos) {
            const std::string directory = end == 0 ? "/" : resolved.substr(0, end);
            // The sticky bit keeps others from replacing an entry they do not own, but not from
            // adding files next to the program, so it suffices only higher up.
            const bool holds_the_file = end == last;
            ++end;
            struct stat status {};
            if (::stat(directory.c_str(), &status) != 0) return PlaceVerdict::failed;
            if (!only_root_or_user_changes(status, !holds_the_file)) {
                if (offending != nullptr) *offending = directory;
                return PlaceVerdict::unsafe;
            }
        }
        return PlaceVerdict::safe;
    } catch (...) {
        errno = ENOMEM;
        return PlaceVerdict::failed;
    }
}

PlaceVerdict check_program(const std::string& path, std::string& resolved,
                           std::string& offending) noexcept {
    try {
        const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                               &std::free);
        if (!real) return PlaceVerdict::failed;
        resolved = real.get();
        const PlaceVerdict directories = check_directories(resolved, &offending);
        if (directories != PlaceVerdict::safe) return directories;
        struct stat status {};
        if (::stat(resolved.c_str(), &status) != 0) return PlaceVerdict::failed;
        if (!S_ISREG(status.st_mode) || !only_root_or_user_changes(status, false)) {
            offending = resolved;
            return PlaceVerdict::unsafe;
        }
        return PlaceVerdict::safe;
    } catch (...) {
        errno = ENOMEM;
        return PlaceVerdict::failed;
    }
}

bool create_directories(const std::string& path, mode_t mode) noexcept {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    struct stat status {};
    // A directory already there is accepted with the mode it has; mode goes only to those made
    // here.
    if (::stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT) return false;

    // Parents first, then this component; a racing creator is not a failure.
    const std::size_t slash = path.find_last_of('/', path.size() - 1);
    // A path right under the root, or a name without a slash, has no parent to make. For a/b/ the
    // parent is a/b itself, so the mkdir below then meets EEXIST and the stat after it settles the
    // result.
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
