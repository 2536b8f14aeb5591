#include "platform/keychain/keyring.h"

#include <keyutils.h>
#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tulvane::platform::keyring {

namespace {

constexpr const char* key_type = "user";

// Not even the owner's other processes, outside this session, may see the
// key; link is left out so that no possessor can hand it to another keyring.
constexpr key_perm_t possessor_only =
    KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_POS_WRITE | KEY_POS_SETATTR;

key_serial_t find(const std::string& description) noexcept {
    const long key = ::keyctl_search(KEY_SPEC_SESSION_KEYRING, key_type, description.c_str(), 0);
    return key < 0 ? -1 : static_cast<key_serial_t>(key);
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
    const key_serial_t key = ::add_key(key_type, description.c_str(), payload.data(),
                                       payload.size(), KEY_SPEC_SESSION_KEYRING);
    if (key < 0) {
        error = errno;
        return refused(error) ? Kept::unavailable : Kept::failed;
    }
    // An update of an existing key keeps its permissions and clears its
    // timeout; a new key starts viewable by the user's other processes.
    // Both are set again, and a key that cannot be made private goes.
    if (::keyctl_setperm(key, possessor_only) != 0 || ::keyctl_set_timeout(key, timeout) != 0) {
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
    const key_serial_t key = find(description);
    // Invalidated, not unlinked: the key is gone at once from every keyring
    // that links it, and the kernel wipes its payload.
    return key >= 0 && ::keyctl_invalidate(key) == 0;
}

int remove_all(std::string_view prefix) noexcept {
    void* listing = nullptr;
    const int size = ::keyctl_read_alloc(KEY_SPEC_SESSION_KEYRING, &listing);
    if (size < 0) return 0;
    int removed = 0;
    const auto* keys = static_cast<const key_serial_t*>(listing);
    const std::size_t count = static_cast<std::size_t>(size) / sizeof(key_serial_t);
    for (std::size_t i = 0; i < count; ++i) {
        char* text = nullptr;
        if (::keyctl_describe_alloc(keys[i], &text) < 0) continue;
        // "type;uid;gid;perm;description"
        std::string_view rest(text);
        const std::string_view type = rest.substr(0, rest.find(';'));
        for (int field = 0; field < 4 && rest.find(';') != std::string_view::npos; ++field) {
            rest.remove_prefix(rest.find(';') + 1);
        }
        if (type == key_type && rest.starts_with(prefix) && ::keyctl_invalidate(keys[i]) == 0) {
            ++removed;
        }
        std::free(text);
    }
    std::free(listing);
    return removed;
}

}  // namespace tulvane::platform::keyring
