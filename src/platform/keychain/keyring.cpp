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

// A keyring, or a key in it, as the kernel describes it:
// "type;uid;gid;perm;description".
struct Described {
    std::string type;
    unsigned long uid = 0;
    key_perm_t perm = 0;
    std::string description;
};

bool describe(key_serial_t key, Described& out) {
    char* text = nullptr;
    if (::keyctl_describe_alloc(key, &text) < 0) return false;
    std::string_view rest(text);
    std::string_view fields[4];
    bool whole = true;
    for (std::string_view& field : fields) {
        const std::size_t end = rest.find(';');
        if (end == std::string_view::npos) {
            whole = false;
            break;
        }
        field = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }
    if (whole) {
        out.type = fields[0];
        out.uid = std::strtoul(std::string(fields[1]).c_str(), nullptr, 10);
        out.perm =
            static_cast<key_perm_t>(std::strtoul(std::string(fields[3]).c_str(), nullptr, 16));
        out.description = rest;
    }
    std::free(text);
    return whole;
}

// The keys linked in the keyring itself, not in the keyrings it links.
std::vector<key_serial_t> linked(key_serial_t keyring) {
    void* listing = nullptr;
    const long size = ::keyctl_read_alloc(keyring, &listing);
    if (size < 0) return {};
    const auto* keys = static_cast<const key_serial_t*>(listing);
    std::vector<key_serial_t> out(keys,
                                  keys + static_cast<std::size_t>(size) / sizeof(key_serial_t));
    std::free(listing);
    return out;
}

// Only a key that this code made is believed: linked in the session keyring
// itself, owned by the user, with exactly the mask keep sets. A search would
// also descend into the user keyring, which every process of the user can
// write to, and believe a key planted there.
key_serial_t find(const std::string& description) noexcept {
    try {
        for (const key_serial_t key : linked(KEY_SPEC_SESSION_KEYRING)) {
            Described described;
            if (describe(key, described) && described.type == key_type &&
                described.description == description && described.uid == ::geteuid() &&
                described.perm == possessor_only) {
                return key;
            }
        }
    } catch (...) {
    }
    return -1;
}

// Removes the user keys that match, in the keyring and in every keyring it
// links, as far as a search would look.
int remove_matching(key_serial_t keyring, std::string_view prefix, bool whole, int depth) {
    int removed = 0;
    for (const key_serial_t key : linked(keyring)) {
        Described described;
        if (!describe(key, described)) continue;
        if (described.type == "keyring" && depth < max_search_depth) {
            removed += remove_matching(key, prefix, whole, depth + 1);
        } else if (described.type == key_type &&
                   (whole ? described.description == prefix
                          : described.description.starts_with(prefix)) &&
                   ::keyctl_invalidate(key) == 0) {
            ++removed;
        }
    }
    return removed;
}

bool refused(int error) noexcept { return error == EPERM || error == ENOSYS; }

}  // namespace

bool load(const std::string& description, std::span<unsigned char> out) noexcept {
    sodium_memzero(out.data(), out.size());
    const key_serial_t key = find(description);
    if (key < 0) return false;
    // The kernel copies at most out's size and returns the payload's length.
    const long length = ::keyctl_read(key, reinterpret_cast<char*>(out.data()), out.size());
    if (length != static_cast<long>(out.size())) {
        sodium_memzero(out.data(), out.size());
        return false;
    }
    return true;
}

Kept keep(const std::string& description, std::span<const unsigned char> payload,
          std::uint32_t timeout, int& error) noexcept {
    error = 0;
    if (timeout == 0) {
        error = EINVAL;
        return Kept::failed;
    }
    // Made where no other process can reach it, the thread keyring, and
    // moved into the session keyring only once private and bounded in time:
    // a process killed in between leaves no key behind, since the thread
    // keyring goes with it. The move replaces a key of the same description
    // and needs the link permission, taken away again once it is done; a key
    // killed before that is not the mask load accepts.
    const key_serial_t key = ::add_key(key_type, description.c_str(), payload.data(),
                                       payload.size(), KEY_SPEC_THREAD_KEYRING);
    if (key < 0) {
        error = errno;
        return refused(error) ? Kept::unavailable : Kept::failed;
    }
    if (::keyctl_setperm(key, possessor_only | KEY_POS_LINK) != 0 ||
        ::keyctl_set_timeout(key, timeout) != 0 ||
        ::keyctl_move(key, KEY_SPEC_THREAD_KEYRING, KEY_SPEC_SESSION_KEYRING, 0) != 0 ||
        ::keyctl_setperm(key, possessor_only) != 0) {
        error = errno;
        ::keyctl_invalidate(key);
        return Kept::failed;
    }
    return Kept::kept;
}

bool set_timeout(const std::string& description, std::uint32_t timeout) noexcept {
    const key_serial_t key = find(description);
    if (key < 0) return false;
    // A timeout of 0 would mean "never expires" to the kernel.
    if (timeout == 0) return ::keyctl_invalidate(key) == 0;
    return ::keyctl_set_timeout(key, timeout) == 0;
}

bool remove(const std::string& description) noexcept {
    // Invalidated, not unlinked: the key is gone at once from every keyring
    // that links it, and the kernel wipes its payload. Planted keys of this
    // description go as well.
    try {
        return remove_matching(KEY_SPEC_SESSION_KEYRING, description, true, 0) > 0;
    } catch (...) {
        return false;
    }
}

int remove_all(std::string_view prefix) noexcept {
    try {
        return remove_matching(KEY_SPEC_SESSION_KEYRING, prefix, false, 0);
    } catch (...) {
        return 0;
    }
}

bool session_keyring_name(std::string& out, int& error) noexcept {
    try {
        Described keyring;
        errno = 0;
        if (!describe(KEY_SPEC_SESSION_KEYRING, keyring)) {
            error = errno != 0 ? errno : EINVAL;
            return false;
        }
        out = keyring.description;
        return true;
    } catch (...) {
        error = ENOMEM;
        return false;
    }
}

}  // namespace tulvane::platform::keyring
