#include "platform/keychain/keyring.h"

#include <keyutils.h>
#include <sodium.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tulvane::platform::keyring {

namespace {

constexpr const char* key_type = "user";

// Not even the owner's other processes, outside this session, may see the
// key; link is left out so that no possessor can hand it to another keyring.
constexpr key_perm_t possessor_only =
    KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_POS_WRITE | KEY_POS_SETATTR;

// The kernel's own limit on how deep a search descends through keyrings.
constexpr int max_search_depth = 6;

// The kernel's limit on a description, and room for the fields before it.
constexpr std::size_t described_size = 4096 + 64;

// A keyring, or a key in it, as the kernel describes it:
// "type;uid;gid;perm;description". Its texts point into the buffer given to
// describe.
struct Described {
    std::string_view type;
    unsigned long uid = 0;
    key_perm_t perm = 0;
    std::string_view description;
};

bool describe(key_serial_t key, std::span<char> buffer, Described& out) {
    const long length = ::keyctl_describe(key, buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) > buffer.size()) return false;
    std::string_view rest(buffer.data(), static_cast<std::size_t>(length) - 1);
    std::string_view fields[4];
    for (std::string_view& field : fields) {
        const std::size_t end = rest.find(';');
        if (end == std::string_view::npos) return false;
        field = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }
    // The fields are digits, short and followed by a ';' in the buffer.
    out.type = fields[0];
    out.uid = std::strtoul(fields[1].data(), nullptr, 10);
    out.perm = static_cast<key_perm_t>(std::strtoul(fields[3].data(), nullptr, 16));
    out.description = rest;
    return true;
}

// The keys linked in the keyring itself, not in the keyrings it links.
std::vector<key_serial_t> linked(key_serial_t keyring) {
    std::vector<key_serial_t> keys(64);
    for (;;) {
        const long size = ::keyctl_read(keyring, reinterpret_cast<char*>(keys.data()),
                                        keys.size() * sizeof(key_serial_t));
        if (size < 0) return {};
        const std::size_t count = static_cast<std::size_t>(size) / sizeof(key_serial_t);
        if (count <= keys.size()) {
            keys.resize(count);
            return keys;
        }
        // More than the buffer holds, or more linked since: again, with room.
        keys.resize(count + 64);
    }
}

// Where keys are kept and looked for. A lookup of the session keyring that
// makes nothing gives a process without one of its own the user's session
// keyring, as it gives every such process of the user; but a key added to
// "the session keyring" would go into a new one that the kernel makes for
// this process alone, and that no later process sees. So a key is kept in
// the keyring that the lookup gives, named by its serial number, and reads
// look in the same one by the same lookup.
key_serial_t home() noexcept { return ::keyctl_get_keyring_ID(KEY_SPEC_SESSION_KEYRING, 0); }

// Only a key that this code made is believed: the user's, with exactly the
// mask keep sets. One search finds it, whatever else the keyring holds. The
// search also descends into the keyrings linked there, such as the user
// keyring, which every process of the user can write to, and into which a
// uid that shares the session keyring may link others; a key planted there
// is found only where the keyring itself holds none, and its payload then
// tells it: a kept unlock names the key it was made for, and a cached digest
// carries a MAC that only the user's processes can make.
key_serial_t find(key_serial_t keyring, const std::string& description) noexcept {
    const long key = ::keyctl_search(keyring, key_type, description.c_str(), 0);
    if (key < 0) return -1;
    char text[described_size];
    Described described;
    errno = ENOKEY;
    if (!describe(static_cast<key_serial_t>(key), text, described) || described.type != key_type ||
        described.description != description || described.uid != ::geteuid() ||
        described.perm != possessor_only) {
        return -1;
    }
    return static_cast<key_serial_t>(key);
}

// Removes the user keys whose description begins with prefix, in the keyring
// and in every keyring it links, as far as a search would look.
int remove_matching(key_serial_t keyring, std::string_view prefix, int depth) {
    int removed = 0;
    for (const key_serial_t key : linked(keyring)) {
        char text[described_size];
        Described described;
        if (!describe(key, text, described)) continue;
        if (described.type == "keyring" && depth < max_search_depth) {
            removed += remove_matching(key, prefix, depth + 1);
        } else if (described.type == key_type && described.description.starts_with(prefix) &&
                   ::keyctl_invalidate(key) == 0) {
            ++removed;
        }
    }
    return removed;
}

bool refused(int error) noexcept { return error == EPERM || error == ENOSYS; }

}  // namespace

bool load(const std::string& description, std::span<unsigned char> out,
          std::int32_t& serial) noexcept {
    sodium_memzero(out.data(), out.size());
    const key_serial_t key = find(KEY_SPEC_SESSION_KEYRING, description);
    if (key < 0) return false;
    // The kernel copies at most out's size and returns the payload's length.
    const long length = ::keyctl_read(key, reinterpret_cast<char*>(out.data()), out.size());
    if (length != static_cast<long>(out.size())) {
        sodium_memzero(out.data(), out.size());
        return false;
    }
    serial = key;
    return true;
}

bool load(const std::string& description, std::span<unsigned char> out) noexcept {
    std::int32_t serial = 0;
    return load(description, out, serial);
}

Kept keep(const std::string& description, std::size_t length, const Seal& seal,
          std::uint32_t timeout, int& error) noexcept {
    error = 0;
    if (timeout == 0 || length == 0) {
        error = EINVAL;
        return Kept::failed;
    }
    const key_serial_t keyring = home();
    if (keyring < 0) {
        error = errno;
        return refused(error) ? Kept::unavailable : Kept::failed;
    }
    // Made where no other process can reach it, the thread keyring, with a
    // payload of no meaning until it is private and its serial number is
    // known, and moved into the keyring only once bounded in time: a process
    // killed in between leaves no key behind, since the thread keyring goes
    // with it. The move replaces a key of the same description and needs the
    // link permission, taken away again once it is done; a key killed before
    // that is not the mask load accepts.
    constexpr unsigned char placeholder = 0;
    const key_serial_t key =
        ::add_key(key_type, description.c_str(), &placeholder, 1, KEY_SPEC_THREAD_KEYRING);
    if (key < 0) {
        error = errno;
        return refused(error) ? Kept::unavailable : Kept::failed;
    }
    std::vector<unsigned char> payload;
    bool sealed = false;
    if (::keyctl_setperm(key, possessor_only | KEY_POS_LINK) != 0) {
        error = errno;
    } else {
        try {
            payload.resize(length);
            sealed = seal(key, payload);
        } catch (...) {
        }
        error = sealed ? 0 : EINVAL;
    }
    if (!sealed || ::keyctl_update(key, payload.data(), payload.size()) != 0 ||
        ::keyctl_set_timeout(key, timeout) != 0 ||
        ::keyctl_move(key, KEY_SPEC_THREAD_KEYRING, keyring, 0) != 0 ||
        ::keyctl_setperm(key, possessor_only) != 0) {
        if (error == 0) error = errno;
        sodium_memzero(payload.data(), payload.size());
        ::keyctl_invalidate(key);
        return Kept::failed;
    }
    sodium_memzero(payload.data(), payload.size());
    // A later process of the same kind looks where this one looked before
    // the key was kept: that must still be this keyring, and the key must be
    // found there by the lookup a read makes.
    errno = 0;
    if (home() != keyring || find(keyring, description) != key) {
        error = errno != 0 ? errno : ENOKEY;
        ::keyctl_invalidate(key);
        return Kept::unreachable;
    }
    return Kept::kept;
}

Kept keep(const std::string& description, std::span<const unsigned char> payload,
          std::uint32_t timeout, int& error) noexcept {
    return keep(
        description, payload.size(),
        [&](std::int32_t, std::span<unsigned char> out) {
            std::memcpy(out.data(), payload.data(), payload.size());
            return true;
        },
        timeout, error);
}

bool set_timeout(const std::string& description, std::uint32_t timeout) noexcept {
    const key_serial_t key = find(KEY_SPEC_SESSION_KEYRING, description);
    if (key < 0) return false;
    // A timeout of 0 would mean "never expires" to the kernel.
    if (timeout == 0) return ::keyctl_invalidate(key) == 0;
    return ::keyctl_set_timeout(key, timeout) == 0;
}

bool remove(const std::string& description) noexcept {
    // Invalidated, not unlinked: the key is gone at once from every keyring
    // that links it, and the kernel wipes its payload. The search finds
    // planted keys of this description as well, in the keyrings linked
    // there, and finds no key it has invalidated; each key ends one turn, so
    // a key that cannot be invalidated ends them all.
    bool removed = false;
    for (;;) {
        const long key =
            ::keyctl_search(KEY_SPEC_SESSION_KEYRING, key_type, description.c_str(), 0);
        if (key < 0 || ::keyctl_invalidate(static_cast<key_serial_t>(key)) != 0) return removed;
        removed = true;
    }
}

int remove_all(std::string_view prefix) noexcept {
    try {
        return remove_matching(KEY_SPEC_SESSION_KEYRING, prefix, 0);
    } catch (...) {
        return 0;
    }
}

bool session_keyring_name(std::string& out, bool& user_session, int& error) noexcept {
    try {
        const key_serial_t keyring = home();
        char text[described_size];
        Described described;
        if (keyring < 0 || !describe(keyring, text, described)) {
            error = errno != 0 ? errno : EINVAL;
            return false;
        }
        user_session = keyring == ::keyctl_get_keyring_ID(KEY_SPEC_USER_SESSION_KEYRING, 0);
        out = described.description;
        return true;
    } catch (...) {
        error = ENOMEM;
        return false;
    }
}

}  // namespace tulvane::platform::keyring
