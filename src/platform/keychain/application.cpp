// Hashing the executable costs more than everything else a trusted read
// does (bench/run measures both), so the digest is cached in the session
// keyring, described by the file's device, inode, size, modification time
// and status-change time. Writing to the file, truncating it, replacing it
// or setting its times back moves the change time to the present, which no
// process but the superuser (by setting the clock) can forge; a file whose
// change time is too recent to tell a later change apart is not cached. What
// the cache trusts beyond the digest itself is the file system's word for
// those times: a file system that lies about them (a network or FUSE file
// system under someone else's control) could also serve one content to the
// hash and another to the loader, which no digest prevents.
//
// Any uid that shares the session keyring can write an entry (su without
// -l keeps the caller's keyring), so an entry counts only with its MAC under
// the user's runtime key, over its description and digest: one written by
// anyone else, or moved from another file's description, is a miss, and the
// file is hashed again.
#include "platform/keychain/application.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/keychain/internal.h"
#include "platform/keychain/keyring.h"

namespace tulvane::platform::application {

namespace {

constexpr const char* running_executable = "/proc/self/exe";
constexpr std::size_t read_size = 1 << 15;
// Long enough that a binary used all day is hashed once an hour, short
// enough that digests of old builds do not pile up in the keyring.
constexpr std::uint32_t digest_cache_seconds = 3600;
// File systems keep times to a nanosecond, a second or two: a file changed
// within this many seconds of its last change might not show it.
constexpr std::time_t settled_seconds = 2;

bool same_state(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether the file's last change is longer ago than a coarse clock could hide.
bool settled(const struct stat& file) noexcept {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    const std::time_t since = now.tv_sec - file.st_ctim.tv_sec;
    return since > settled_seconds ||
           (since == settled_seconds && now.tv_nsec > file.st_ctim.tv_nsec);
}

// A cached digest: the digest, then its MAC.
using CacheEntry = std::array<unsigned char, sizeof(Digest) + digest_cache_mac_length>;
static_assert(runtime_key_length == crypto_kdf_KEYBYTES);

void entry_mac(const unsigned char* runtime_key, const std::string& description,
               const unsigned char* digest, unsigned char* out) noexcept {
    unsigned char subkey[crypto_generichash_KEYBYTES];
    crypto_kdf_derive_from_key(subkey, sizeof subkey, digest_cache_subkey, digest_cache_context,
                               runtime_key);
    crypto_generichash_state state;
    crypto_generichash_init(&state, subkey, sizeof subkey, digest_cache_mac_length);
    // The digest's length is fixed: nothing of the description can pass for it.
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(description.data()),
                              description.size());
    crypto_generichash_update(&state, digest, sizeof(Digest));
    crypto_generichash_final(&state, out, digest_cache_mac_length);
    sodium_memzero(&state, sizeof state);
    sodium_memzero(subkey, sizeof subkey);
}

// The cached digest of the file so described, if its entry checks.
bool cached_digest(const unsigned char* runtime_key, const std::string& description,
                   Digest& out) noexcept {
    CacheEntry entry{};
    if (!keyring::load(description, entry)) return false;
    unsigned char expected[digest_cache_mac_length];
    entry_mac(runtime_key, description, entry.data(), expected);
    const bool checks =
        sodium_memcmp(expected, entry.data() + sizeof(Digest), sizeof expected) == 0;
    if (checks) std::memcpy(out.data(), entry.data(), sizeof(Digest));
    return checks;
}

void cache_digest(const unsigned char* runtime_key, const std::string& description,
                  const Digest& digest) noexcept {
    CacheEntry entry{};
    std::memcpy(entry.data(), digest.data(), sizeof(Digest));
    entry_mac(runtime_key, description, digest.data(), entry.data() + sizeof(Digest));
    int error = 0;
    keyring::keep(description, entry, digest_cache_seconds, error);
}

bool hash_file(int fd, Digest& out) noexcept {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    unsigned char buffer[read_size];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        crypto_hash_sha256_update(&state, buffer, static_cast<unsigned long long>(n));
    }
    crypto_hash_sha256_final(&state, out.data());
    return true;
}

}  // namespace

std::string executable_path() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink(running_executable, path, sizeof path - 1);
    if (length <= 0 || path[0] != '/') return {};
    return std::string(path, static_cast<std::size_t>(length));
}

std::string digest_cache_description(const struct stat& file) {
    char text[192];
    std::snprintf(
        text, sizeof text, "%sexe:%llx:%llx:%llx:%lld.%09ld:%lld.%09ld",
        std::string(keyring::description_prefix).c_str(),
        static_cast<unsigned long long>(file.st_dev), static_cast<unsigned long long>(file.st_ino),
        static_cast<unsigned long long>(file.st_size), static_cast<long long>(file.st_mtim.tv_sec),
        file.st_mtim.tv_nsec, static_cast<long long>(file.st_ctim.tv_sec), file.st_ctim.tv_nsec);
    return text;
}

bool executable_digest(Digest& out) noexcept {
    const int fd = ::open(running_executable, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat before {};
    bool result = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
    // Without a runtime key nothing is cached: an entry could not be told
    // from one that another uid wrote.
    unsigned char key[runtime_key_length];
    const bool keyed = result && read_runtime_key(key);
    try {
        const std::string description = result ? digest_cache_description(before) : "";
        if (result && !(keyed && cached_digest(key, description, out))) {
            result = hash_file(fd, out);
            struct stat after {};
            if (result && keyed && ::fstat(fd, &after) == 0 && same_state(before, after) &&
                settled(after)) {
                cache_digest(key, description, out);
            }
        }
    } catch (...) {
        result = false;
    }
    sodium_memzero(key, sizeof key);
    ::close(fd);
    return result;
}

}  // namespace tulvane::platform::application
