// The keychain file's layout: generic passwords in an SQLite database whose
// item data is sealed with libsodium.
// The statements that read and write it are in statements.h.
//
// Format, version 2
// -----------------
// An SQLite 3 database in rollback-journal mode whose header carries
// application_id 0x544C564B ("TLVK") and user_version 2; anything else is not
// a keychain of this format. Its schema is exactly the one below, made by
// the `migrations` in order: a trigger, a view, an index or a table more, or
// a table defined otherwise, is not a keychain either. The
// file must be the user's and writable by no one else, in directories that
// no one else can write (or that are sticky), since a writer could seal
// later items to a key of its own. Tables:
//
//   keychain (one row, id = 1)
//     public_key          BLOB     crypto_box public key, 32 bytes
//     kdf_algorithm       INTEGER  crypto_pwhash algorithm (Argon2id 1.3 = 2)
//     kdf_opslimit        INTEGER  crypto_pwhash opslimit
//     kdf_memlimit        INTEGER  crypto_pwhash memlimit, bytes
//     kdf_salt            BLOB     16 bytes
//     wrap_nonce          BLOB     24 bytes
//     wrapped_secret_key  BLOB     XChaCha20-Poly1305 (IETF) of the 32-byte
//                                  crypto_box secret key under the Argon2id
//                                  key of the password; the public key is
//                                  the associated data, so a replaced public
//                                  key shows at the next unlock
//     created             INTEGER  seconds since 1970 UTC
//   settings (name TEXT PRIMARY KEY, value, mac)
//     Keychain settings by name; a missing row, or one whose mac does not
//     check, means the setting's default.
//     timeout             INTEGER  seconds the keychain stays unlocked after
//                                  an unlock, 0 to 4294967295; 0 keeps
//                                  nothing; default 300
//     mac                 BLOB     row MAC (below) of "setting" | name | value
//                                  (i64 BE)
//   items
//     id                  INTEGER PRIMARY KEY
//     class               INTEGER  four-character code, e.g. 'genp'
//     service, account    BLOB     bytes as given; UNIQUE (class, service, account)
//     label               BLOB
//     access_descriptor   BLOB
//     data                BLOB     crypto_box_seal to public_key of
//                                    class (u32 BE) | len(service) (u32 BE) | service |
//                                    len(account) (u32 BE) | account | item data
//     created, modified   INTEGER  seconds since 1970 UTC
//   trusted_applications (item_id, path) PRIMARY KEY, item_id -> items.id
//     path                BLOB     absolute path of the executable
//     sha256              BLOB     SHA-256 of that file, 32 bytes
//     mac                 BLOB     row MAC of "trusted" | class (u32 BE) |
//                                  service | account | path | sha256
//
// A row MAC is the 32-byte keyed BLAKE2b (crypto_generichash) of its fields,
// each byte string preceded by its length (u32 BE), under the subkey 1 of
// context "tlvkrows" that crypto_kdf derives from the secret key. Only the
// holder of the secret key makes a row that counts, and a row copied to
// another item, path or setting does not check there.
//
// A new password makes a new key pair: the keychain row, every item's data
// and every row MAC that checks are written again in one transaction, so
// that the old password, in a copy of the file, opens nothing written since.
//
// Version 1 had no mac columns. It is brought to version 2 at its first open,
// in one transaction, by the migration of version 2: its settings and trusted
// applications then check no more and are ignored (the default timeout;
// every application is asked again, and trusting it anew writes a MAC). Its
// items keep opening: their sealing is unchanged.
//
// Attributes are readable without the password, so finding an item asks for
// nothing; writing seals to the public key and needs no password either. A
// read opens the secret key with the password and checks that the sealed
// identity is the row's own: a ciphertext moved to another row is decode.
//
// Unlocked state
// --------------
// After a correct password, the secret key, the public key, the time the
// unlock ends and the serial number of the kernel's key that holds them (76
// bytes) are kept in the session keyring as a "user" key described by
// "tulvane:keychain:" and the SHA-256, in lower-case hexadecimal, of the
// 16-byte kdf_salt followed by the file's absolute path with its directory
// resolved. The salt tells keychains apart, the path tells a copy from its
// original, and the hash keeps both at a fixed length. The key expires
// `timeout` seconds after it was last kept; using it does not extend it. A
// cached key whose public key is not the file's is not used; one past its
// end, or found in a key of another serial number (a copy of an earlier
// unlock written into a later key), is removed.
//
// A trusted application's digest is cached in the session keyring too, as a
// "user" key described by "tulvane:exe:" and the file's device, inode, size,
// modification and status-change times: the SHA-256 of the file, then the
// keyed BLAKE2b of the description and the digest under the subkey 1 of
// context "tlvkexec" of the runtime key, so that only the user's processes
// make an entry that counts.
//
// An application is trusted by an item when trusted_applications has a row
// for the item with the running executable's path and the SHA-256 of the
// file that runs. A trusted application reads while the keychain is
// unlocked without asking; any other is asked for the password every time.
//
// The presets are libsodium's: interactive (ops 2, 64 MiB), moderate (ops 3,
// 256 MiB, the default) and sensitive (ops 4, 1 GiB). Each read pays one
// derivation (bench/run measures each preset); opening and finding pay none.
//
// The rollback journal, not WAL: a write is rare and small, a reader then
// needs no write access to side files, and between transactions no side file
// exists at all. SQLite gives the journal the database file's mode (0600).
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace tulvane::platform {

inline constexpr std::uint32_t application_id = 0x544C564B;  // "TLVK"
// The last version whose files are brought to this one at open.
inline constexpr std::uint32_t oldest_format_version = 1;

inline constexpr std::size_t wrapped_key_length =
    crypto_box_SECRETKEYBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
// What the session keyring keeps: the secret key, the public key, the time
// the unlock ends (8 bytes, big-endian seconds since 1970), which the kernel
// does not tell, and the serial number of the key it was kept in (4 bytes,
// big-endian).
inline constexpr std::size_t cached_expiry_offset =
    crypto_box_SECRETKEYBYTES + crypto_box_PUBLICKEYBYTES;
inline constexpr std::size_t cached_serial_offset = cached_expiry_offset + 8;
inline constexpr std::size_t cached_key_length = cached_serial_offset + 4;
// Kept wrapped under the user's runtime key, the description as the
// associated data: the nonce, then the sealed block.
inline constexpr std::size_t wrapped_cache_length = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES +
                                                    cached_key_length +
                                                    crypto_aead_xchacha20poly1305_ietf_ABYTES;
// The runtime key: random bytes in a file of $XDG_RUNTIME_DIR, 0600.
inline constexpr const char* runtime_key_name = "tulvane-cache-key";
inline constexpr std::size_t runtime_key_length = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
inline constexpr std::string_view keychain_key_kind = "keychain:";
// A cached digest: the digest, then its MAC under the runtime key's subkey.
inline constexpr std::size_t digest_cache_mac_length = crypto_generichash_BYTES;
inline constexpr std::uint64_t digest_cache_subkey = 1;
inline constexpr const char digest_cache_context[crypto_kdf_CONTEXTBYTES + 1] = "tlvkexec";
inline constexpr const char* timeout_setting = "timeout";

// What each version adds: migrations[v - 1] brings a file of version v - 1
// to version v, the first one from an empty database. A new file is made by
// all of them, so that a new and a brought-up file have the same schema, text
// and all; the version in the header is set once, after the last. A new
// version is one entry more.
inline constexpr const char* migrations[] = {
    // 1: the tables.
    "CREATE TABLE keychain ("
    " id INTEGER PRIMARY KEY CHECK (id = 1),"
    " public_key BLOB NOT NULL,"
    " kdf_algorithm INTEGER NOT NULL,"
    " kdf_opslimit INTEGER NOT NULL,"
    " kdf_memlimit INTEGER NOT NULL,"
    " kdf_salt BLOB NOT NULL,"
    " wrap_nonce BLOB NOT NULL,"
    " wrapped_secret_key BLOB NOT NULL,"
    " created INTEGER NOT NULL);"
    "CREATE TABLE settings (name TEXT PRIMARY KEY, value) WITHOUT ROWID;"
    "CREATE TABLE items ("
    " id INTEGER PRIMARY KEY,"
    " class INTEGER NOT NULL,"
    " service BLOB NOT NULL,"
    " account BLOB NOT NULL,"
    " label BLOB NOT NULL,"
    " access_descriptor BLOB NOT NULL,"
    " data BLOB NOT NULL,"
    " created INTEGER NOT NULL,"
    " modified INTEGER NOT NULL,"
    " UNIQUE (class, service, account));"
    "CREATE TABLE trusted_applications ("
    " item_id INTEGER NOT NULL REFERENCES items (id) ON DELETE CASCADE,"
    " path BLOB NOT NULL,"
    " sha256 BLOB NOT NULL,"
    " PRIMARY KEY (item_id, path)) WITHOUT ROWID;",
    // 2: the row MACs.
    "ALTER TABLE settings ADD COLUMN mac BLOB;"
    "ALTER TABLE trusted_applications ADD COLUMN mac BLOB;",
};
inline constexpr auto format_version = static_cast<std::uint32_t>(std::size(migrations));

inline constexpr std::size_t row_mac_length = crypto_generichash_BYTES;
inline constexpr std::uint64_t row_mac_subkey = 1;
inline constexpr const char row_mac_context[crypto_kdf_CONTEXTBYTES + 1] = "tlvkrows";

}  // namespace tulvane::platform
