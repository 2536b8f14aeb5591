// The key that wraps what the session keyring keeps. Possession of a session
// keyring lets any uid read its keys (su without -l keeps the caller's), so
// the keyring alone must hold nothing usable: the key it needs lives in a
// file of the user's runtime directory that only the user can read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/keychain/internal.h"

namespace tulvane::platform {

namespace {

// Like ssh's key files: the user's, and nobody else's to read or replace.
bool is_private(const struct stat& st, mode_t type) noexcept {
    return (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Where the variable is not passed on (cron, su -l and runuser -l without
// logind's session variables, containers), the directory logind makes at
// login and keeps while the user lingers serves, under the same checks. A
// variable that is set but wrong is not second-guessed.
const char* runtime_directory_name(char (&fallback)[32]) noexcept {
    const char* directory = std::getenv("XDG_RUNTIME_DIR");
    if (directory != nullptr) return directory;
    std::snprintf(fallback, sizeof fallback, "/run/user/%u", static_cast<unsigned>(::geteuid()));
    return fallback;
}

int open_runtime_directory() noexcept {
    char fallback[32];
    const char* directory = runtime_directory_name(fallback);
    if (directory[0] != '/') return -1;
    const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !is_private(st, S_IFDIR)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool read_key(int directory, unsigned char* out) noexcept {
    const int fd = ::openat(directory, runtime_key_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool read =
        ::fstat(fd, &st) == 0 && is_private(st, S_IFREG) &&
        st.st_size == static_cast<off_t>(runtime_key_length) &&
        ::read(fd, out, runtime_key_length) == static_cast<ssize_t>(runtime_key_length);
    ::close(fd);
    return read;
}

// Written whole under a name of its own, then linked into place: no reader
// sees half a key, and of two racing unlocks the first key stays.
void make_key(int directory) noexcept {
    unsigned char suffix[8];
    randombytes_buf(suffix, sizeof suffix);
    char hex[2 * sizeof suffix + 1];
    sodium_bin2hex(hex, sizeof hex, suffix, sizeof suffix);
    char name[64];
    std::snprintf(name, sizeof name, "%s.%s", runtime_key_name, hex);
    const int fd =
        ::openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    SecretBytes key = secret_bytes(runtime_key_length);
    bool written = false;
    if (key) {
        randombytes_buf(key.get(), runtime_key_length);
        written = ::fchmod(fd, 0600) == 0 && ::write(fd, key.get(), runtime_key_length) ==
                                                 static_cast<ssize_t>(runtime_key_length);
    }
    ::close(fd);
    if (written) ::linkat(directory, name, directory, runtime_key_name, 0);
    ::unlinkat(directory, name, 0);
}

// A trusted read wants the key twice, for the cached digest's MAC and for
// the unlocked state, a moment apart: the file is read, and its checks made,
// at the first, and the copy kept in wiped memory until the process ends or
// runs its command, for the directory it came from. A failure is not kept,
// and an unlock, which may make the file, always reads it.
struct KeyReadBefore {
    std::string directory;
    SecretBytes key;
};

KeyReadBefore& key_read_before() {
    static KeyReadBefore kept;
    return kept;
}

bool read_once(unsigned char* out) noexcept {
    KeyReadBefore& kept = key_read_before();
    char fallback[32];
    const char* name = runtime_directory_name(fallback);
    if (!kept.key || kept.directory != name) {
        kept.key.reset();
        const int directory = open_runtime_directory();
        if (directory < 0) return false;
        SecretBytes key = secret_bytes(runtime_key_length);
        const bool found = key && read_key(directory, key.get());
        ::close(directory);
        if (!found) return false;
        try {
            kept.directory = name;
        } catch (...) {
            return false;
        }
        kept.key = std::move(key);
    }
    std::memcpy(out, kept.key.get(), runtime_key_length);
    return true;
}

}  // namespace

bool runtime_key(bool create, SecretBytes& out) {
    SecretBytes key = secret_bytes(runtime_key_length);
    if (!key) return false;
    if (!create) {
        if (!read_once(key.get())) return false;
        out = std::move(key);
        return true;
    }
    const int directory = open_runtime_directory();
    if (directory < 0) return false;
    bool found = read_key(directory, key.get());
    if (!found) {
        make_key(directory);
        found = read_key(directory, key.get());
    }
    ::close(directory);
    if (found) out = std::move(key);
    return found;
}

bool read_runtime_key(unsigned char* out) noexcept {
    const bool found = read_once(out);
    if (!found) sodium_memzero(out, runtime_key_length);
    return found;
}

RuntimeDirectoryState runtime_directory_state(std::string& path) {
    char fallback[32];
    const char* directory = runtime_directory_name(fallback);
    path = directory;
    const bool fallen_back = directory == fallback;
    if (directory[0] == '\0') return RuntimeDirectoryState::unset;
    if (directory[0] != '/') return RuntimeDirectoryState::not_absolute;
    struct stat st {};
    if (::lstat(directory, &st) != 0) {
        return fallen_back ? RuntimeDirectoryState::unset : RuntimeDirectoryState::missing;
    }
    const int fd = open_runtime_directory();
    if (fd < 0) return RuntimeDirectoryState::not_private;
    // A key file not yet made is made at the first unlock.
    const int key = ::openat(fd, runtime_key_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    const bool missing = key < 0 && errno == ENOENT;
    const bool usable = key >= 0 && ::fstat(key, &st) == 0 && is_private(st, S_IFREG) &&
                        st.st_size == static_cast<off_t>(runtime_key_length);
    if (key >= 0) ::close(key);
    ::close(fd);
    return missing || usable ? RuntimeDirectoryState::usable
                             : RuntimeDirectoryState::key_not_private;
}

}  // namespace tulvane::platform
