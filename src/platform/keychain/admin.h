// Administration of the keychain file beyond the platform's face: making a
// keychain, listing and deleting items, reading with a password in hand.
// Used by tulvane-keychain and the unit tests; the system itself reaches the
// keychain only through platform.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tulvane::platform {

// Wiped memory for what held a password, a key or an item's data: the
// block is guarded, and wiped when it is freed. Empty when memory ran out.
struct SecretFree {
    void operator()(void* p) const noexcept;
};
using SecretBytes = std::unique_ptr<unsigned char[], SecretFree>;
SecretBytes secret_bytes(std::size_t size) noexcept;

// The cost of the key derivation that guards a keychain's secret key.
enum class KdfPreset { interactive, moderate, sensitive };
inline constexpr KdfPreset default_kdf_preset = KdfPreset::moderate;

std::optional<KdfPreset> kdf_preset_named(std::string_view name) noexcept;

// Makes a new, empty keychain file at path with the key derivation's cost
// given: duplicate_keychain when anything is already there. The parent
// directory must exist.
Status create_keychain(const char* path, std::span<const char> password, KdfPreset preset);

// Makes a new key pair, wraps its secret key under the new password with a
// new salt, seals every item's data to its public key and makes the MACs of
// the trusted applications and settings again under it, all in one
// transaction: auth_failed when the old password is wrong, or another
// change came first. A copy of the file from before opens with the old
// password only what it held. An unlocked keychain stays unlocked, with the
// new secret key, until the same time.
Status change_keychain_password(KeychainObject& keychain, std::span<const char> old_password,
                                std::span<const char> new_password);

// Removes the keychain's file and forgets its unlocked state. The handle
// stays to be released.
Status delete_keychain(KeychainObject& keychain);

// The path the keychain was opened with.
const std::string& keychain_path(const KeychainObject& keychain) noexcept;

// What an item shows without its password: everything but its data.
struct ItemRecord {
    ItemClass item_class;
    std::string service;
    std::string account;
    std::string label;
    std::string access_descriptor;
    std::vector<TrustedApplication> trusted_applications;
    std::int64_t created;   // seconds since 1970-01-01 00:00:00 UTC
    std::int64_t modified;  // likewise
};

// The items of the class whose service and account equal those given (any,
// when not given), oldest first.
Status find_items(KeychainObject& keychain, ItemClass item_class,
                  std::optional<std::string_view> service, std::optional<std::string_view> account,
                  std::vector<ItemRecord>& out);

// The attributes of one item.
Status item_record(ItemObject& item, ItemRecord& out);

// Stops trusting the application at path (as the item lists it) with the
// item: item_not_found when the item does not trust it.
Status remove_trusted_application(ItemObject& item, std::string_view path);

// Copies the item's data with the keychain password given instead of asked
// for: auth_failed when it is wrong. Released with free_content.
Status copy_content_with_password(ItemObject& item, std::span<const char> password,
                                  std::uint32_t& length, void*& data);

// ---------------------------------------------------------------------------
// Unlocked state

// Seconds a keychain stays unlocked after an unlock, unless its file says
// otherwise. Long enough for a session of commands in a row, short enough
// that a terminal left alone locks again soon.
inline constexpr std::uint32_t default_unlock_timeout = 300;

// The keychain's timeout: seconds it stays unlocked after an unlock; 0
// keeps nothing, so that every read asks. The setting is trusted only with
// its MAC, and so is told with the secret key at hand: from the password
// when one is given, otherwise from the unlocked state
// (interaction_not_allowed when the keychain is locked).
Status keychain_timeout(KeychainObject& keychain, std::span<const char> password,
                        std::uint32_t& seconds);

// Stores the timeout in the file and applies it to the keychain's unlocked
// state at once: counted from now, or with 0 locked now. The secret key is
// at hand as for keychain_timeout.
Status set_keychain_timeout(KeychainObject& keychain, std::uint32_t seconds,
                            std::span<const char> password);

// What an unlock left behind.
enum class UnlockOutcome {
    kept,                 // unlocked for the keychain's timeout
    timeout_zero,         // the timeout is 0: nothing kept
    keyring_unavailable,  // the kernel refuses keyrings: nothing kept
    keyring_failed,       // the kernel refused this key: nothing kept
    keyring_unreachable,  // kept where a later process would not find it: removed
    no_runtime_key,       // no private runtime directory to wrap it in: nothing kept
};

// Opens the secret key with the password and keeps the keychain unlocked,
// as a correct answer at a read's prompt does: auth_failed when the password
// is wrong. keyring_error is the kernel's error number when nothing could
// be kept. A timeout given is this unlock's, in place of the keychain's
// own setting (as a login's module asks for its session).
Status unlock_keychain(KeychainObject& keychain, std::span<const char> password,
                       UnlockOutcome& outcome, int& keyring_error,
                       std::optional<std::uint32_t> timeout = std::nullopt);

// Forgets the keychain's unlocked state, whether or not it had one.
Status lock_keychain(KeychainObject& keychain);

// Forgets the unlocked state of every keychain in the session keyring, and
// the digests of executables cached beside them.
void lock_all_keychains() noexcept;

// Whether a read by a trusted application would find the keychain unlocked.
bool keychain_unlocked(KeychainObject& keychain) noexcept;

// Seconds until an unlocked keychain locks again; nullopt when it is locked.
std::optional<std::uint32_t> unlocked_seconds_left(KeychainObject& keychain) noexcept;

// ---------------------------------------------------------------------------
// What a read depends on, one part at a time, for the companion's checks

// The directories above the keychain's path, by the rule that opening
// applies: unsafe_permissions with the first one that someone else may
// change; no_such_keychain when one is missing.
Status check_keychain_directories(const char* path, std::string& offending);

// Whether the runtime directory can keep the unlocked state, and if not, why;
// path is the directory looked at: XDG_RUNTIME_DIR, or /run/user/UID where
// the variable is unset.
enum class RuntimeDirectoryState {
    usable,           // private, and its key file private or not yet made
    unset,            // XDG_RUNTIME_DIR empty, or unset without /run/user/UID
    not_absolute,     // not an absolute path
    missing,          // nothing at the path
    not_private,      // not a directory of the user's alone
    key_not_private,  // its key file is not a regular file of the user's alone
};
RuntimeDirectoryState runtime_directory_state(std::string& path);

// The session keyring that an unlock keeps keys in, and reads look in.
enum class SessionKeyring {
    login,         // one of the login's, or the process's own
    user_default,  // the user's session keyring, shared by every process of the user without one
    unavailable,   // the kernel refuses keyrings here
};
// name is the keyring's name as the kernel gives it.
SessionKeyring session_keyring(std::string& name, int& error) noexcept;

}  // namespace tulvane::platform
