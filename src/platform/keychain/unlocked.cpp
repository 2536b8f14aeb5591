// The unlocked state of a keychain: its secret key kept in the session
// keyring for the keychain's timeout, described as format.h says.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>

#include "platform/big_endian.h"
#include "platform/keychain/internal.h"
#include "platform/keychain/keyring.h"

namespace tulvane::platform {

std::string key_description(const KeychainFile& file) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, file.kdf.salt.data(), file.kdf.salt.size());
    crypto_hash_sha256_update(&state,
                              reinterpret_cast<const unsigned char*>(file.resolved_path.data()),
                              file.resolved_path.size());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(keyring::description_prefix) + std::string(keychain_key_kind) + hex;
}

namespace {

std::uint64_t expiry(const unsigned char* block) noexcept {
    return get_big_endian(block + cached_expiry_offset, 8);
}

// The block kept for the keychain: its secret key, the public key it was
// kept with, its expiry and the key it was kept in; whatever the file's
// public key is now. The expiry sealed in the block is the one obeyed: the
// kernel's timeout can be changed by any process that holds the session
// keyring, of any uid, and a key past its end is removed as soon as it is
// seen. Such a process can also write into the key a block it saved from an
// earlier unlock, which would last until that unlock's end: a block is over
// as well in any key but the one it was made for.
bool cached_block(const KeychainFile& file, SecretBytes& out) {
    const std::string description = key_description(file);
    std::array<unsigned char, wrapped_cache_length> wrapped{};
    std::int32_t serial = 0;
    SecretBytes key;
    SecretBytes cached = secret_bytes(cached_key_length);
    if (!cached || !keyring::load(description, wrapped, serial) || !runtime_key(false, key)) {
        return false;
    }
    constexpr std::size_t nonce_length = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    const unsigned char* nonce = wrapped.data();
    const unsigned char* sealed = nonce + nonce_length;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            cached.get(), nullptr, nullptr, sealed, wrapped.size() - nonce_length,
            reinterpret_cast<const unsigned char*>(description.data()), description.size(), nonce,
            key.get()) != 0) {
        return false;
    }
    if (get_big_endian(cached.get() + cached_serial_offset, 4) !=
            static_cast<std::uint32_t>(serial) ||
        expiry(cached.get()) <= static_cast<std::uint64_t>(std::time(nullptr))) {
        keyring::remove(description);
        return false;
    }
    out = std::move(cached);
    return true;
}

}  // namespace

// The secret key of an unlocked keychain, at the start of a block that also
// holds the public key it was kept with.
bool cached_secret_key(const KeychainFile& file, SecretBytes& out) {
    SecretBytes cached;
    if (!cached_block(file, cached)) return false;
    // A public key replaced in the file shows as it does at an unlock with
    // the password: the cached key does not open this keychain.
    if (sodium_memcmp(cached.get() + crypto_box_SECRETKEYBYTES, file.public_key.data(),
                      crypto_box_PUBLICKEYBYTES) != 0) {
        return false;
    }
    out = std::move(cached);
    return true;
}

namespace {

void put_expiry(unsigned char* block, std::uint32_t timeout) noexcept {
    put_big_endian(block + cached_expiry_offset,
                   static_cast<std::uint64_t>(std::time(nullptr)) + timeout, 8);
}

// Keeps the block wrapped under the runtime key, naming the key it goes
// into. Without a runtime key the keyring would hold the secret key itself,
// for every uid that shares it: nothing is kept, an earlier unlock goes, and
// reads ask again.
UnlockOutcome keep_wrapped(const std::string& description, const unsigned char* block,
                           std::uint32_t timeout, int& keyring_error) {
    SecretBytes key;
    if (!runtime_key(true, key)) {
        keyring::remove(description);
        return UnlockOutcome::no_runtime_key;
    }
    const auto seal = [&](std::int32_t serial, std::span<unsigned char> wrapped) {
        SecretBytes bound = secret_bytes(cached_key_length);
        if (!bound || wrapped.size() != wrapped_cache_length) return false;
        std::memcpy(bound.get(), block, cached_key_length);
        put_big_endian(bound.get() + cached_serial_offset, static_cast<std::uint32_t>(serial), 4);
        unsigned char* nonce = wrapped.data();
        randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, nullptr, bound.get(),
            cached_key_length, reinterpret_cast<const unsigned char*>(description.data()),
            description.size(), nullptr, nonce, key.get());
        return true;
    };
    switch (keyring::keep(description, wrapped_cache_length, seal, timeout, keyring_error)) {
        case keyring::Kept::kept:
            return UnlockOutcome::kept;
        case keyring::Kept::unavailable:
            return UnlockOutcome::keyring_unavailable;
        case keyring::Kept::unreachable:
            return UnlockOutcome::keyring_unreachable;
        case keyring::Kept::failed:
            break;
    }
    return UnlockOutcome::keyring_failed;
}

}  // namespace

// While the keychain is unlocked, a write can tell whether the file's public
// key is still its own: one replaced would have the item sealed to whoever
// holds the other secret key.
Status check_public_key(const KeychainFile& file) {
    SecretBytes cached;
    if (!cached_block(file, cached)) return status::success;
    std::array<unsigned char, crypto_box_PUBLICKEYBYTES> derived{};
    if (crypto_scalarmult_base(derived.data(), cached.get()) != 0 ||
        sodium_memcmp(derived.data(), file.public_key.data(), derived.size()) != 0) {
        return status::invalid_keychain;
    }
    return status::success;
}

// A timeout that is not the secret key's holder's, by its MAC, is the
// default: whoever else wrote it might keep the keychain unlocked for years.
Status read_timeout(sqlite3* db, const unsigned char* secret_key, std::uint32_t& out) {
    std::uint32_t timeout = default_unlock_timeout;
    const Status result = read_row(
        db, sql::select_setting,
        [](sqlite3_stmt* s) { sqlite3_bind_text(s, 1, timeout_setting, -1, SQLITE_STATIC); },
        [&](sqlite3_stmt* s) {
            const sqlite3_int64 value = sqlite3_column_int64(s, 0);
            RowMac stored{};
            const std::optional<RowMac> mac =
                column_array(s, 1, stored) ? std::optional<RowMac>(stored) : std::nullopt;
            if (sqlite3_column_type(s, 0) == SQLITE_INTEGER && value >= 0 && value <= UINT32_MAX &&
                row_mac_matches(setting_mac(secret_key, timeout_setting, value), mac)) {
                timeout = static_cast<std::uint32_t>(value);
            }
            return status::success;
        },
        status::success);
    if (result == status::success) out = timeout;
    return result;
}

// Keeps the keychain unlocked for its timeout. Where nothing can be kept,
// the keychain works as a locked one: the next read asks again.
Status keep_unlocked(const KeychainFile& file, const unsigned char* secret_key,
                     UnlockOutcome& outcome, int& keyring_error,
                     std::optional<std::uint32_t> given_timeout) {
    keyring_error = 0;
    std::uint32_t timeout = 0;
    const Status result = read_timeout(file.db.get(), secret_key, timeout);
    if (result != status::success) return result;
    if (given_timeout) timeout = *given_timeout;
    const std::string description = key_description(file);
    if (timeout == 0) {
        keyring::remove(description);
        outcome = UnlockOutcome::timeout_zero;
        return status::success;
    }
    SecretBytes payload = secret_bytes(cached_key_length);
    if (!payload) return status::allocate;
    std::memcpy(payload.get(), secret_key, crypto_box_SECRETKEYBYTES);
    std::memcpy(payload.get() + crypto_box_SECRETKEYBYTES, file.public_key.data(),
                crypto_box_PUBLICKEYBYTES);
    put_expiry(payload.get(), timeout);
    outcome = keep_wrapped(description, payload.get(), timeout, keyring_error);
    return status::success;
}

namespace {

// The secret key from the unlocked state, or opened with the password when
// one is given.
Status secret_key_at_hand(const KeychainFile& file, std::span<const char> password,
                          SecretBytes& out) {
    if (!password.empty()) return unwrap_secret_key(file, password.data(), password.size(), out);
    return cached_secret_key(file, out) ? status::success : status::interaction_not_allowed;
}

}  // namespace

Status keychain_timeout(KeychainObject& keychain, std::span<const char> password,
                        std::uint32_t& seconds) {
    return guarded([&] {
        SecretBytes secret_key;
        const Status result = secret_key_at_hand(*keychain.file, password, secret_key);
        if (result != status::success) return result;
        return read_timeout(keychain.file->db.get(), secret_key.get(), seconds);
    });
}

Status set_keychain_timeout(KeychainObject& keychain, std::uint32_t seconds,
                            std::span<const char> password) {
    return guarded([&] {
        SecretBytes secret_key;
        Status result = secret_key_at_hand(*keychain.file, password, secret_key);
        if (result != status::success) return result;
        const RowMac mac = setting_mac(secret_key.get(), timeout_setting, seconds);
        sqlite3* db = keychain.file->db.get();
        result = write_transaction(db, [&] {
            // A change of the password since the key was at hand made a new
            // key pair, under which this MAC would count for nothing.
            const Status current = reread_key_material(*keychain.file);
            if (current != status::success) return current;
            if (!is_key_pair(secret_key.get(), keychain.file->public_key)) {
                return status::auth_failed;
            }
            return run_statement(db, sql::replace_setting, [&](sqlite3_stmt* s) {
                sqlite3_bind_text(s, 1, timeout_setting, -1, SQLITE_STATIC);
                sqlite3_bind_int64(s, 2, seconds);
                bind_bytes(s, 3, mac.data(), mac.size());
            });
        });
        secret_key.reset();
        if (result != status::success) return result;
        // An unlocked keychain now ends its unlock at the new time.
        SecretBytes cached;
        if (seconds == 0 || !cached_secret_key(*keychain.file, cached)) {
            keyring::remove(key_description(*keychain.file));
            return result;
        }
        put_expiry(cached.get(), seconds);
        int keyring_error = 0;
        keep_wrapped(key_description(*keychain.file), cached.get(), seconds, keyring_error);
        return result;
    });
}

void move_unlocked_state(const KeychainFile& file, const unsigned char* block,
                         const unsigned char* secret_key, const std::string& old_description) {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    const std::uint64_t ends = expiry(block);
    SecretBytes moved = secret_bytes(cached_key_length);
    if (moved && ends > now) {
        std::memcpy(moved.get(), block, cached_key_length);
        std::memcpy(moved.get(), secret_key, crypto_box_SECRETKEYBYTES);
        std::memcpy(moved.get() + crypto_box_SECRETKEYBYTES, file.public_key.data(),
                    crypto_box_PUBLICKEYBYTES);
        int keyring_error = 0;
        keep_wrapped(key_description(file), moved.get(),
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(ends - now, UINT32_MAX)),
                     keyring_error);
    }
    keyring::remove(old_description);
}

Status unlock_keychain(KeychainObject& keychain, std::span<const char> password,
                       UnlockOutcome& outcome, int& keyring_error,
                       std::optional<std::uint32_t> timeout) {
    return guarded([&] {
        SecretBytes secret_key;
        const Status result =
            unwrap_secret_key(*keychain.file, password.data(), password.size(), secret_key);
        if (result != status::success) return result;
        return keep_unlocked(*keychain.file, secret_key.get(), outcome, keyring_error, timeout);
    });
}

Status lock_keychain(KeychainObject& keychain) {
    return guarded([&] {
        keyring::remove(key_description(*keychain.file));
        return status::success;
    });
}

void lock_all_keychains() noexcept { keyring::remove_all(keyring::description_prefix); }

std::optional<std::uint32_t> unlocked_seconds_left(KeychainObject& keychain) noexcept {
    try {
        SecretBytes cached;
        if (!cached_secret_key(*keychain.file, cached)) return std::nullopt;
        const auto now = static_cast<std::uint64_t>(std::time(nullptr));
        const std::uint64_t ends = expiry(cached.get());
        // Ended in the moment since it was read: locked, as the next look finds it.
        if (ends <= now) return std::nullopt;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(ends - now, UINT32_MAX));
    } catch (...) {
        return std::nullopt;
    }
}

bool keychain_unlocked(KeychainObject& keychain) noexcept {
    try {
        SecretBytes secret_key;
        return cached_secret_key(*keychain.file, secret_key);
    } catch (...) {
        return false;
    }
}

}  // namespace tulvane::platform
