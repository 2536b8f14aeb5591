// Shared between the sources of the keychain file; not part of the
// platform's face. The file's layout is in format.h.
#pragma once

#include <sodium.h>
#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/admin.h"
#include "platform/keychain/application.h"
#include "platform/keychain/format.h"
#include "platform/keychain/statements.h"
#include "platform/platform.h"

namespace tulvane::platform {

using PublicKey = std::array<unsigned char, crypto_box_PUBLICKEYBYTES>;
using WrapNonce = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES>;
using WrappedKey = std::array<unsigned char, wrapped_key_length>;

struct KdfParameters {
    int algorithm;
    unsigned long long opslimit;
    std::size_t memlimit;
    std::array<unsigned char, crypto_pwhash_SALTBYTES> salt;
};

struct CloseDatabase {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct Finalize {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// What a keychain and its items share: the connection and the key material
// that opening reads. Items hold it too, so an item outlives its keychain
// handle safely.
struct KeychainFile {
    Database db;
    std::string path;
    std::string resolved_path;
    PublicKey public_key;
    KdfParameters kdf;
    WrapNonce wrap_nonce;
    WrappedKey wrapped_secret_key;
};

struct KeychainObject {
    std::shared_ptr<KeychainFile> file;
};

// An item is named by its identity, not its row: the identity is what the
// platform keeps stable, and a row id can be reused after a delete.
struct StoredItem;

struct ItemObject {
    std::shared_ptr<KeychainFile> file;
    ItemClass item_class;
    std::string service;
    std::string account;
    // The row as the search found it, with the trust at the executable's
    // path it was found for, for the one read that follows; empty once taken.
    std::shared_ptr<StoredItem> found = {};
    std::string found_for = {};
};

struct AccessObject {
    std::string descriptor;
    std::vector<TrustedApplication> trusted_applications;
};

// Every operation of the face runs its body through this: no exception
// leaves the platform.
template <typename Body>
Status guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return status::allocate;
    } catch (...) {
        return status::internal_component;
    }
}

// ---------------------------------------------------------------------------
// The database (database.cpp)

Status sqlite_status(int code) noexcept;

// What the keychain's VFS answers for a journal it refuses: another user's,
// a link, or one others can write. sqlite_status reads it as
// unsafe_permissions.
inline constexpr int refused_side_file = SQLITE_PERM | (1 << 8);

// The name of the VFS every keychain database is opened with (side_files.cpp);
// null if SQLite has no unix VFS to wrap.
const char* keychain_vfs() noexcept;
// unsafe_permissions if a journal or log beside the file is one the VFS
// would refuse; invalid_keychain if a log of the user's is there at all.
Status check_side_files(const std::string& resolved);

// The status of a failed call on the keychain's path or its directory.
Status errno_status(int error) noexcept;

Status prepare(sqlite3* db, const char* sql, Statement& out) noexcept;
int bind_bytes(sqlite3_stmt* statement, int index, const void* data, std::size_t length) noexcept;
int bind_bytes(sqlite3_stmt* statement, int index, std::string_view bytes) noexcept;
// An item is named by its class, service and account: parameters 1 to 3.
void bind_identity(sqlite3_stmt* statement, ItemClass item_class, std::string_view service,
                   std::string_view account) noexcept;
std::string column_bytes(sqlite3_stmt* statement, int column);
std::string column_text(sqlite3_stmt* statement, int column);

template <std::size_t N>
bool column_array(sqlite3_stmt* statement, int column, std::array<unsigned char, N>& out) {
    if (sqlite3_column_type(statement, column) != SQLITE_BLOB) return false;
    const void* data = sqlite3_column_blob(statement, column);
    if (data == nullptr || sqlite3_column_bytes(statement, column) != static_cast<int>(N)) {
        return false;
    }
    std::memcpy(out.data(), data, N);
    return true;
}

Status exec(sqlite3* db, const char* sql) noexcept;
Status begin_write(sqlite3* db) noexcept;
Status commit_or_roll_back(sqlite3* db, Status outcome) noexcept;

// Runs body in a write transaction: committed when body succeeds, rolled
// back otherwise. Writers take the write lock at BEGIN, so two writers wait
// on the busy timeout instead of one failing halfway through its
// read-modify-write.
template <typename Body>
Status write_transaction(sqlite3* db, Body&& body) {
    const Status result = begin_write(db);
    if (result != status::success) return result;
    return commit_or_roll_back(db, body());
}

// Runs body in one read transaction, so that what it reads in several
// statements is of one state of the file; its status is the result.
template <typename Body>
Status read_transaction(sqlite3* db, Body&& body) {
    const Status result = exec(db, sql::begin_read);
    if (result != status::success) return result;
    const Status read = body();
    exec(db, sql::commit);
    return read;
}

// Whether a statement that changes no row has found nothing to change.
enum class Changes { any, required };

// For a statement without parameters.
inline constexpr auto no_parameters = [](sqlite3_stmt*) noexcept {};

// Prepares sql, lets bind set its parameters and steps it once; with
// Changes::required, no row changed is item_not_found.
template <typename Bind>
Status run_statement(sqlite3* db, const char* sql, Bind&& bind, Changes changes = Changes::any) {
    Statement statement;
    Status result = prepare(db, sql, statement);
    if (result != status::success) return result;
    bind(statement.get());
    result = sqlite_status(sqlite3_step(statement.get()));
    if (result == status::success && changes == Changes::required && sqlite3_changes(db) == 0) {
        return status::item_not_found;
    }
    return result;
}

// The reads that match it. read_rows prepares sql, lets bind set its
// parameters and hands each row to row, a Status(sqlite3_stmt*): the first
// status other than success ends the read and is its result.
template <typename Bind, typename Row>
Status read_rows(sqlite3* db, const char* sql, Bind&& bind, Row&& row) {
    Statement statement;
    Status result = prepare(db, sql, statement);
    if (result != status::success) return result;
    bind(statement.get());
    int code;
    while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
        result = row(statement.get());
        if (result != status::success) return result;
    }
    return sqlite_status(code);
}

// read_row hands row the first row only; none is the result when there is
// no row.
template <typename Bind, typename Row>
Status read_row(sqlite3* db, const char* sql, Bind&& bind, Row&& row, Status none) {
    Statement statement;
    const Status result = prepare(db, sql, statement);
    if (result != status::success) return result;
    bind(statement.get());
    const int code = sqlite3_step(statement.get());
    if (code == SQLITE_ROW) return row(statement.get());
    return code == SQLITE_DONE ? none : sqlite_status(code);
}

std::int64_t now() noexcept;

// Checks the file's place, owner, mode, header and schema, opens the database
// and reads the key material.
Status open_keychain_file(const char* path, KeychainFile& file);
// Reads the key material again, inside a write transaction: another
// process may have changed the password, and with it the key pair, since
// the file was opened.
Status reread_key_material(KeychainFile& file);
// Resolves the path's directories and checks them as open_keychain_file
// does, before anything is made there.
Status check_place(const char* path, std::string& resolved);
Status open_database(const char* resolved, Database& out);

// ---------------------------------------------------------------------------
// The schema (schema.cpp)

// invalid_keychain unless the file's schema is exactly its version's; a file
// of an older version is brought to this one. read runs once the schema
// checks, in the check's read transaction (after the bring-up, for an older
// file), and its status is the result.
Status check_schema(sqlite3* db, const std::function<Status()>& read);
// Runs the migrations after version from (0 for an empty database) and sets
// the header's version, inside the caller's write transaction.
Status migrate(sqlite3* db, std::uint32_t from);

// ---------------------------------------------------------------------------
// Wiped memory, keys and sealed items (sealing.cpp)

// The key material of a new keychain: a key pair whose secret key is
// wrapped under the key derived from the password.
struct NewKeyMaterial {
    KdfParameters kdf;
    PublicKey public_key;
    WrapNonce wrap_nonce;
    WrappedKey wrapped_secret_key;
};
Status make_key_material(std::span<const char> password, KdfPreset preset, NewKeyMaterial& out);
// Wraps the secret key under the key that kdf's algorithm and limits derive
// from the password with a new salt, under a new nonce, the public key as
// the associated data; kdf's salt is set to the new one.
Status wrap_secret_key(const unsigned char* secret_key, const PublicKey& public_key,
                       std::span<const char> password, KdfParameters& kdf, WrapNonce& nonce,
                       WrappedKey& wrapped);

// Refuses, as check_public_key does, a public key the unlocked secret key
// does not give.
Status seal(const KeychainFile& file, ItemClass item_class, std::string_view service,
            std::string_view account, std::uint32_t length, const void* data, std::string& out);
// The same to a public key given, unchecked.
Status seal_to(const PublicKey& public_key, ItemClass item_class, std::string_view service,
               std::string_view account, std::uint32_t length, const void* data, std::string& out);
// Whether the public key is the secret key's.
bool is_key_pair(const unsigned char* secret_key, const PublicKey& public_key) noexcept;
Status unwrap_secret_key(const KeychainFile& file, const char* password, std::size_t length,
                         SecretBytes& out);
Status unseal(const KeychainFile& file, const ItemObject& item, const std::string& sealed,
              const unsigned char* secret_key, std::uint32_t& length, void*& data);

// The MACs of the rows that the secret key controls, as format.h describes.
using RowMac = std::array<unsigned char, row_mac_length>;
RowMac setting_mac(const unsigned char* secret_key, std::string_view name, std::int64_t value);
RowMac trusted_application_mac(const unsigned char* secret_key, ItemClass item_class,
                               std::string_view service, std::string_view account,
                               std::string_view path, const application::Digest& digest);
// Whether a stored MAC, if any, is the expected one; in constant time.
bool row_mac_matches(const RowMac& expected, const std::optional<RowMac>& stored) noexcept;

// ---------------------------------------------------------------------------
// Unlocked state (unlocked.cpp)

std::string key_description(const KeychainFile& file);
// The user's runtime key, from $XDG_RUNTIME_DIR; made there first when
// create is set and there is none. false when the directory or the file is
// missing or not the user's alone.
bool runtime_key(bool create, SecretBytes& out);
// The same into runtime_key_length bytes at out, which the caller wipes;
// never made. out is all zeros when there is none.
bool read_runtime_key(unsigned char* out) noexcept;
bool cached_secret_key(const KeychainFile& file, SecretBytes& out);
// invalid_keychain when the keychain is unlocked with a secret key whose
// public key is not the file's; success when it is, or is not unlocked.
Status check_public_key(const KeychainFile& file);
Status read_timeout(sqlite3* db, const unsigned char* secret_key, std::uint32_t& out);
Status keep_unlocked(const KeychainFile& file, const unsigned char* secret_key,
                     UnlockOutcome& outcome, int& keyring_error,
                     std::optional<std::uint32_t> timeout = std::nullopt);
// Keeps the secret key, the file's new one, under the file's description
// now, until the end of the block that cached_secret_key gave, and forgets
// the block under the description it had before.
void move_unlocked_state(const KeychainFile& file, const unsigned char* block,
                         const unsigned char* secret_key, const std::string& old_description);

// ---------------------------------------------------------------------------
// Items (keychain.cpp)

struct StoredItem {
    std::string label;
    std::string sealed;
    // The digest the item trusts at the running executable's path, if any,
    // and the MAC of that row, which counts only once checked.
    std::optional<application::Digest> trusted_digest;
    std::optional<RowMac> trusted_mac;
};

// The row and the digest it trusts at the executable's path, in one
// statement, so that both are the same item's.
Status load_item(const ItemObject& item, const std::string& executable, StoredItem& out);

// ---------------------------------------------------------------------------
// Approval at the terminal (approval.cpp)

enum class Allowance { once, always };

// Whether the item trusts the running application, told with the secret key.
using TrustCheck = std::function<bool(const unsigned char* secret_key)>;

Status approve_read(const KeychainFile& file, const StoredItem& stored,
                    const std::string& executable, std::string_view purpose,
                    const TrustCheck& trusted, SecretBytes& secret_key, Allowance& allowance);

}  // namespace tulvane::platform
