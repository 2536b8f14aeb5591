// The keychain file: generic passwords in an SQLite database whose item data
// is sealed with libsodium.
//
// Format, version 1
// -----------------
// An SQLite 3 database in rollback-journal mode whose header carries
// application_id 0x544C564B ("TLVK") and user_version 1; anything else is not
// a keychain of this format. Tables:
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
//   settings (name TEXT PRIMARY KEY, value)
//     Keychain settings by name; a missing row means the setting's default.
//     timeout             INTEGER  seconds the keychain stays unlocked after
//                                  an unlock, 0 to 4294967295; 0 keeps
//                                  nothing; default 300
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
//
// Attributes are readable without the password, so finding an item asks for
// nothing; writing seals to the public key and needs no password either. A
// read opens the secret key with the password and checks that the sealed
// identity is the row's own: a ciphertext moved to another row is decode.
//
// Unlocked state
// --------------
// After a correct password, the secret key followed by the public key (64
// bytes) is kept in the session keyring as a "user" key described by
// "tulvane:keychain:" and the SHA-256, in lower-case hexadecimal, of the
// 16-byte kdf_salt followed by the file's absolute path with its directory
// resolved. The salt tells keychains apart, the path tells a copy from its
// original, and the hash keeps both at a fixed length. The key expires
// `timeout` seconds after it was last kept; using it does not extend it. A
// cached key whose public key is not the file's is not used.
//
// An application is trusted by an item when trusted_applications has a row
// for the item with the running executable's path and the SHA-256 of the
// file that runs. A trusted application reads while the keychain is
// unlocked without asking; any other is asked for the password every time.
//
// The presets are libsodium's: interactive (ops 2, 64 MiB), moderate (ops 3,
// 256 MiB, the default) and sensitive (ops 4, 1 GiB). Each read pays one
// derivation; measured on a 15-core x86-64 server: about 0.08 s, 0.45 s and
// 2.7 s. Opening and finding pay none (well under a millisecond).
//
// The rollback journal, not WAL: a write is rare and small, a reader then
// needs no write access to side files, and between transactions no side file
// exists at all. SQLite gives the journal the database file's mode (0600).
#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "platform/keychain/admin.h"
#include "platform/keychain/application.h"
#include "platform/keychain/keyring.h"
#include "platform/platform.h"

namespace tulvane::platform {

namespace {

constexpr std::uint32_t application_id = 0x544C564B;  // "TLVK"
constexpr std::uint32_t format_version = 1;
constexpr int busy_timeout_ms = 10000;
constexpr int approval_attempts = 3;
constexpr std::size_t password_buffer_size = max_password_length + 1;
constexpr std::size_t wrapped_key_length =
    crypto_box_SECRETKEYBYTES + crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t cached_key_length = crypto_box_SECRETKEYBYTES + crypto_box_PUBLICKEYBYTES;
constexpr std::string_view keychain_key_kind = "keychain:";
constexpr const char* timeout_setting = "timeout";

constexpr const char* schema =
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
    " PRIMARY KEY (item_id, path)) WITHOUT ROWID;";

// Application id and version go into the header inside the same transaction
// as the schema, so that a file is a keychain only once it is complete.
constexpr const char* header_pragmas =
    "PRAGMA application_id = 1414288971;"
    "PRAGMA user_version = 1;";
static_assert(application_id == 1414288971);
static_assert(format_version == 1);

// ---------------------------------------------------------------------------
// Wiped memory

struct SodiumFree {
    void operator()(void* p) const noexcept { sodium_free(p); }
};
using SecretBytes = std::unique_ptr<unsigned char[], SodiumFree>;

SecretBytes secret_bytes(std::size_t size) noexcept {
    // sodium_malloc(0) still hands out a guarded block; one byte keeps the
    // pointer meaningful for every caller.
    return SecretBytes(static_cast<unsigned char*>(sodium_malloc(size == 0 ? 1 : size)));
}

// ---------------------------------------------------------------------------
// SQLite handles

struct CloseDatabase {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

struct Finalize {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

struct KdfParameters {
    int algorithm;
    unsigned long long opslimit;
    std::size_t memlimit;
    std::array<unsigned char, crypto_pwhash_SALTBYTES> salt;
};

// What a keychain and its items share: the connection and the key material
// that opening reads. Items hold it too, so an item outlives its keychain
// handle safely.
struct KeychainFile {
    Database db;
    std::string path;
    std::string resolved_path;
    std::array<unsigned char, crypto_box_PUBLICKEYBYTES> public_key;
    KdfParameters kdf;
    std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> wrap_nonce;
    std::array<unsigned char, wrapped_key_length> wrapped_secret_key;
};

}  // namespace

struct KeychainObject {
    std::shared_ptr<KeychainFile> file;
};

// An item is named by its identity, not its row: the identity is what the
// platform keeps stable, and a row id can be reused after a delete.
struct ItemObject {
    std::shared_ptr<KeychainFile> file;
    ItemClass item_class;
    std::string service;
    std::string account;
};

struct AccessObject {
    std::string descriptor;
    std::vector<TrustedApplication> trusted_applications;
};

void release(KeychainObject* keychain) noexcept { delete keychain; }
void release(ItemObject* item) noexcept { delete item; }
void release(AccessObject* access) noexcept { delete access; }

namespace {

Status sqlite_status(int code) noexcept {
    switch (code & 0xff) {
        case SQLITE_OK:
        case SQLITE_DONE:
        case SQLITE_ROW:
            return status::success;
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
        case SQLITE_FORMAT:
        case SQLITE_SCHEMA:
        case SQLITE_MISMATCH:
            return status::invalid_keychain;
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_AUTH:
        case SQLITE_CANTOPEN:
            return status::write_permissions;
        case SQLITE_NOMEM:
        case SQLITE_TOOBIG:
            return status::allocate;
        case SQLITE_CONSTRAINT:
            if (code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY) {
                return status::duplicate_item;
            }
            return status::invalid_keychain;
        default:
            return status::io;
    }
}

// A statement the file's schema does not support is a file of another kind:
// SQLite says "no such table" or "no such column" with a plain SQLITE_ERROR.
Status prepare(sqlite3* db, const char* sql, Statement& out) noexcept {
    sqlite3_stmt* raw = nullptr;
    const int code = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    out.reset(raw);
    if (code == SQLITE_ERROR) return status::invalid_keychain;
    return sqlite_status(code);
}

// An empty blob with a null pointer would bind NULL; every byte string binds
// as a blob, so that comparisons are byte for byte.
int bind_bytes(sqlite3_stmt* statement, int index, const void* data, std::size_t length) noexcept {
    return sqlite3_bind_blob64(statement, index, data != nullptr ? data : "",
                               static_cast<sqlite3_uint64>(length), SQLITE_STATIC);
}
int bind_bytes(sqlite3_stmt* statement, int index, std::string_view bytes) noexcept {
    return bind_bytes(statement, index, bytes.data(), bytes.size());
}

// An item is named by its class, service and account: parameters 1 to 3.
void bind_identity(sqlite3_stmt* statement, ItemClass item_class, std::string_view service,
                   std::string_view account) noexcept {
    sqlite3_bind_int64(statement, 1, item_class);
    bind_bytes(statement, 2, service);
    bind_bytes(statement, 3, account);
}

std::string column_bytes(sqlite3_stmt* statement, int column) {
    const void* data = sqlite3_column_blob(statement, column);
    const int length = sqlite3_column_bytes(statement, column);
    if (data == nullptr || length <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(length));
}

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

Status exec(sqlite3* db, const char* sql) noexcept {
    return sqlite_status(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// Writers take the write lock at BEGIN, so two writers wait on the busy
// timeout instead of one failing halfway through its read-modify-write.
Status begin_write(sqlite3* db) noexcept { return exec(db, "BEGIN IMMEDIATE"); }

Status commit_or_roll_back(sqlite3* db, Status outcome) noexcept {
    if (outcome == status::success) {
        outcome = exec(db, "COMMIT");
        if (outcome == status::success) return outcome;
    }
    exec(db, "ROLLBACK");
    return outcome;
}

std::int64_t now() noexcept { return static_cast<std::int64_t>(std::time(nullptr)); }

Status configure(sqlite3* db) noexcept {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busy_timeout_ms);
    // The file may come from anyone: no schema-defined code runs, and no
    // statement can write the database's pages directly.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    return exec(db,
                "PRAGMA secure_delete = ON;"
                "PRAGMA synchronous = FULL;"
                "PRAGMA foreign_keys = ON;"
                "PRAGMA cell_size_check = ON;"
                // Attributes never spill into temporary files elsewhere.
                "PRAGMA temp_store = MEMORY;");
}

// SQLite's NOFOLLOW refuses a symbolic link anywhere in the path, and homes
// behind a linked directory are common: the directory is resolved first, so
// that only the file itself must not be a link, as with O_NOFOLLOW.
Status resolved_path(const char* path, std::string& out) {
    const std::string given(path);
    const std::size_t slash = given.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : given.substr(0, slash);
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(directory.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
        switch (errno) {
            case ENOENT:
            case ENOTDIR:
                return status::no_such_keychain;
            case EACCES:
                return status::write_permissions;
            case ENOMEM:
                return status::allocate;
            default:
                return status::io;
        }
    }
    out = resolved.get();
    if (out != "/") out += '/';
    out += slash == std::string::npos ? given : given.substr(slash + 1);
    return status::success;
}

Status open_database(const char* path, Database& out, std::string& resolved) {
    const Status result = resolved_path(path, resolved);
    if (result != status::success) return result;
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(resolved.c_str(), &raw,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    out.reset(raw);
    if (code != SQLITE_OK) return sqlite_status(code);
    return configure(out.get());
}

std::uint32_t big_endian_32(const unsigned char* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// Reads the database header before SQLite sees the file, so that an empty,
// truncated, zero-filled or foreign file is refused cheaply and by one rule.
Status check_header(const char* path) noexcept {
    // O_NONBLOCK: a FIFO at the path must not hang the open.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        switch (errno) {
            case ENOENT:
            case ENOTDIR:
                return status::no_such_keychain;
            case EACCES:
            case EPERM:
                return status::write_permissions;
            case ELOOP:
            case ENXIO:
                return status::invalid_keychain;
            case ENOMEM:
                return status::allocate;
            default:
                return status::io;
        }
    }
    unsigned char header[100];
    struct stat file_status {};
    Status result = status::success;
    if (::fstat(fd, &file_status) != 0) {
        result = status::io;
    } else if (!S_ISREG(file_status.st_mode)) {
        result = status::invalid_keychain;
    } else {
        std::size_t got = 0;
        while (got < sizeof header) {
            const ssize_t n = ::read(fd, header + got, sizeof header - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result = errno == EACCES ? status::write_permissions : status::io;
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (result == status::success) {
            if (got < sizeof header || std::memcmp(header, "SQLite format 3", 16) != 0 ||
                big_endian_32(header + 68) != application_id ||
                big_endian_32(header + 60) != format_version) {
                result = status::invalid_keychain;
            }
        }
    }
    // Closed before SQLite opens the file: closing any descriptor of a file
    // drops the process's POSIX locks on it, SQLite's included.
    ::close(fd);
    return result;
}

bool kdf_parameters_valid(const KdfParameters& kdf) noexcept {
    return kdf.algorithm == crypto_pwhash_ALG_ARGON2ID13 &&
           kdf.opslimit >= crypto_pwhash_OPSLIMIT_MIN &&
           kdf.opslimit <= crypto_pwhash_OPSLIMIT_MAX &&
           kdf.memlimit >= crypto_pwhash_MEMLIMIT_MIN && kdf.memlimit <= crypto_pwhash_MEMLIMIT_MAX;
}

Status read_key_material(KeychainFile& file) {
    Statement statement;
    Status result = prepare(file.db.get(),
                            "SELECT public_key, kdf_algorithm, kdf_opslimit, kdf_memlimit, "
                            "kdf_salt, wrap_nonce, wrapped_secret_key FROM keychain WHERE id = 1",
                            statement);
    if (result != status::success) return result;
    sqlite3_stmt* s = statement.get();
    const int code = sqlite3_step(s);
    if (code == SQLITE_DONE) return status::invalid_keychain;
    if (code != SQLITE_ROW) return sqlite_status(code);
    const sqlite3_int64 algorithm = sqlite3_column_int64(s, 1);
    const sqlite3_int64 opslimit = sqlite3_column_int64(s, 2);
    const sqlite3_int64 memlimit = sqlite3_column_int64(s, 3);
    if (algorithm < INT_MIN || algorithm > INT_MAX || opslimit < 0 || memlimit < 0) {
        return status::invalid_keychain;
    }
    file.kdf.algorithm = static_cast<int>(algorithm);
    file.kdf.opslimit = static_cast<unsigned long long>(opslimit);
    file.kdf.memlimit = static_cast<std::size_t>(memlimit);
    if (!column_array(s, 0, file.public_key) || !column_array(s, 4, file.kdf.salt) ||
        !column_array(s, 5, file.wrap_nonce) || !column_array(s, 6, file.wrapped_secret_key) ||
        !kdf_parameters_valid(file.kdf)) {
        return status::invalid_keychain;
    }
    return status::success;
}

// ---------------------------------------------------------------------------
// Sealing

void put_big_endian_32(unsigned char* p, std::uint32_t value) noexcept {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

std::size_t identity_length(std::string_view service, std::string_view account) noexcept {
    return 12 + service.size() + account.size();
}

void put_identity(unsigned char* out, ItemClass item_class, std::string_view service,
                  std::string_view account) noexcept {
    put_big_endian_32(out, item_class);
    put_big_endian_32(out + 4, static_cast<std::uint32_t>(service.size()));
    if (!service.empty()) std::memcpy(out + 8, service.data(), service.size());
    out += 8 + service.size();
    put_big_endian_32(out, static_cast<std::uint32_t>(account.size()));
    if (!account.empty()) std::memcpy(out + 4, account.data(), account.size());
}

// The sealed box of identity and data; the plaintext lives only in wiped
// memory.
Status seal(const KeychainFile& file, ItemClass item_class, std::string_view service,
            std::string_view account, std::uint32_t length, const void* data, std::string& out) {
    const std::size_t prefix = identity_length(service, account);
    const std::size_t plain_length = prefix + length;
    SecretBytes plain = secret_bytes(plain_length);
    if (!plain) return status::allocate;
    put_identity(plain.get(), item_class, service, account);
    if (length > 0) std::memcpy(plain.get() + prefix, data, length);
    out.resize(plain_length + crypto_box_SEALBYTES);
    if (crypto_box_seal(reinterpret_cast<unsigned char*>(out.data()), plain.get(), plain_length,
                        file.public_key.data()) != 0) {
        return status::internal_component;
    }
    return status::success;
}

// The secret key, opened with the password: auth_failed when the password
// does not open it, allocate when Argon2id finds no memory.
Status unwrap_secret_key(const KeychainFile& file, const char* password, std::size_t length,
                         SecretBytes& out) {
    SecretBytes key = secret_bytes(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
    SecretBytes secret_key = secret_bytes(crypto_box_SECRETKEYBYTES);
    if (!key || !secret_key) return status::allocate;
    errno = 0;
    if (crypto_pwhash(key.get(), crypto_aead_xchacha20poly1305_ietf_KEYBYTES, password, length,
                      file.kdf.salt.data(), file.kdf.opslimit, file.kdf.memlimit,
                      file.kdf.algorithm) != 0) {
        return errno == ENOMEM || errno == 0 ? status::allocate : status::internal_component;
    }
    unsigned long long opened_length = 0;
    const int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
        secret_key.get(), &opened_length, nullptr, file.wrapped_secret_key.data(),
        file.wrapped_secret_key.size(), file.public_key.data(), file.public_key.size(),
        file.wrap_nonce.data(), key.get());
    key.reset();
    if (opened != 0 || opened_length != crypto_box_SECRETKEYBYTES) return status::auth_failed;
    out = std::move(secret_key);
    return status::success;
}

// Opens a sealed item into a block of its own for free_content.
Status unseal(const KeychainFile& file, const ItemObject& item, const std::string& sealed,
              const unsigned char* secret_key, std::uint32_t& length, void*& data) {
    if (sealed.size() < crypto_box_SEALBYTES) return status::decode;
    const std::size_t plain_length = sealed.size() - crypto_box_SEALBYTES;
    SecretBytes plain = secret_bytes(plain_length);
    if (!plain) return status::allocate;
    if (crypto_box_seal_open(plain.get(), reinterpret_cast<const unsigned char*>(sealed.data()),
                             sealed.size(), file.public_key.data(), secret_key) != 0) {
        return status::decode;
    }
    const std::size_t prefix = identity_length(item.service, item.account);
    if (plain_length < prefix || plain_length - prefix > UINT32_MAX) return status::decode;
    SecretBytes expected = secret_bytes(prefix);
    if (!expected) return status::allocate;
    put_identity(expected.get(), item.item_class, item.service, item.account);
    if (sodium_memcmp(plain.get(), expected.get(), prefix) != 0) return status::decode;

    // The data moves to the front of the block it was opened into: a store
    // is held once in the clear, not twice. free_content frees the block by
    // its own recorded size.
    const std::size_t data_length = plain_length - prefix;
    if (data_length > 0) std::memmove(plain.get(), plain.get() + prefix, data_length);
    sodium_memzero(plain.get() + data_length, prefix);
    length = static_cast<std::uint32_t>(data_length);
    data = plain.release();
    return status::success;
}

// ---------------------------------------------------------------------------
// Unlocked state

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

// The secret key of an unlocked keychain, at the start of a block that also
// holds the public key it was kept with.
bool cached_secret_key(const KeychainFile& file, SecretBytes& out) {
    SecretBytes cached = secret_bytes(cached_key_length);
    if (!cached || !keyring::load(key_description(file), {cached.get(), cached_key_length})) {
        return false;
    }
    // A public key replaced in the file shows as it does at an unlock with
    // the password: the cached key does not open this keychain.
    if (sodium_memcmp(cached.get() + crypto_box_SECRETKEYBYTES, file.public_key.data(),
                      crypto_box_PUBLICKEYBYTES) != 0) {
        return false;
    }
    out = std::move(cached);
    return true;
}

Status read_timeout(sqlite3* db, std::uint32_t& out) {
    Statement statement;
    Status result = prepare(db, "SELECT value FROM settings WHERE name = ?1", statement);
    if (result != status::success) return result;
    sqlite3_stmt* s = statement.get();
    sqlite3_bind_text(s, 1, timeout_setting, -1, SQLITE_STATIC);
    const int code = sqlite3_step(s);
    if (code == SQLITE_DONE) {
        out = default_unlock_timeout;
        return status::success;
    }
    if (code != SQLITE_ROW) return sqlite_status(code);
    const sqlite3_int64 value = sqlite3_column_int64(s, 0);
    if (sqlite3_column_type(s, 0) != SQLITE_INTEGER || value < 0 || value > UINT32_MAX) {
        return status::invalid_keychain;
    }
    out = static_cast<std::uint32_t>(value);
    return status::success;
}

// Keeps the keychain unlocked for its timeout. Where nothing can be kept,
// the keychain works as a locked one: the next read asks again.
Status keep_unlocked(const KeychainFile& file, const unsigned char* secret_key,
                     UnlockOutcome& outcome, int& keyring_error) {
    keyring_error = 0;
    std::uint32_t timeout = 0;
    const Status result = read_timeout(file.db.get(), timeout);
    if (result != status::success) return result;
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
    switch (
        keyring::keep(description, {payload.get(), cached_key_length}, timeout, keyring_error)) {
        case keyring::Kept::kept:
            outcome = UnlockOutcome::kept;
            break;
        case keyring::Kept::unavailable:
            outcome = UnlockOutcome::keyring_unavailable;
            break;
        case keyring::Kept::failed:
            outcome = UnlockOutcome::keyring_failed;
            break;
    }
    return status::success;
}

// ---------------------------------------------------------------------------
// Items

struct StoredItem {
    std::string label;
    std::string sealed;
    // The digest the item trusts at the running executable's path, if any.
    std::optional<application::Digest> trusted_digest;
};

// The row and the digest it trusts at the executable's path, in one read
// transaction, so that both are the same item's.
Status load_item(const ItemObject& item, const std::string& executable, StoredItem& out) {
    sqlite3* db = item.file->db.get();
    Status result = exec(db, "BEGIN");
    if (result != status::success) return result;
    {
        Statement statement;
        result = prepare(db,
                         "SELECT label, data, (SELECT sha256 FROM trusted_applications "
                         "WHERE item_id = items.id AND path = ?4) FROM items "
                         "WHERE class = ?1 AND service = ?2 AND account = ?3",
                         statement);
        if (result == status::success) {
            sqlite3_stmt* s = statement.get();
            bind_identity(s, item.item_class, item.service, item.account);
            bind_bytes(s, 4, executable);
            const int code = sqlite3_step(s);
            if (code == SQLITE_ROW) {
                out.label = column_bytes(s, 0);
                out.sealed = column_bytes(s, 1);
                application::Digest digest{};
                if (!executable.empty() && column_array(s, 2, digest)) out.trusted_digest = digest;
            } else {
                result = code == SQLITE_DONE ? status::item_not_found : sqlite_status(code);
            }
        }
    }
    exec(db, "COMMIT");
    return result;
}

// Trusts the application with the item from now on: a row for its path
// replaces the one of an earlier file at that path.
Status trust_application(const ItemObject& item, const std::string& path,
                         const application::Digest& digest) {
    sqlite3* db = item.file->db.get();
    Status result = begin_write(db);
    if (result != status::success) return result;
    Statement statement;
    result = prepare(db,
                     "INSERT OR REPLACE INTO trusted_applications (item_id, path, sha256) "
                     "SELECT id, ?4, ?5 FROM items "
                     "WHERE class = ?1 AND service = ?2 AND account = ?3",
                     statement);
    if (result == status::success) {
        sqlite3_stmt* s = statement.get();
        bind_identity(s, item.item_class, item.service, item.account);
        bind_bytes(s, 4, path);
        bind_bytes(s, 5, digest.data(), digest.size());
        result = sqlite_status(sqlite3_step(s));
        if (result == status::success && sqlite3_changes(db) == 0) {
            result = status::item_not_found;
        }
    }
    statement.reset();
    return commit_or_roll_back(db, result);
}

bool runs_trusted(const StoredItem& stored) noexcept {
    if (!stored.trusted_digest) return false;
    application::Digest digest{};
    return application::executable_digest(digest) &&
           sodium_memcmp(digest.data(), stored.trusted_digest->data(), digest.size()) == 0;
}

struct Attributes {
    std::optional<std::string_view> service;
    std::optional<std::string_view> account;
    std::optional<std::string_view> label;
};

Status parse_attributes(std::span<const Attribute> attributes, Attributes& out) noexcept {
    for (const Attribute& attribute : attributes) {
        if (attribute.length > 0 && attribute.data == nullptr) return status::internal_component;
        const std::string_view bytes(static_cast<const char*>(attribute.data), attribute.length);
        switch (attribute.tag) {
            case service_attribute:
                out.service = bytes;
                break;
            case account_attribute:
                out.account = bytes;
                break;
            case label_attribute:
                out.label = bytes;
                break;
            default:
                // Only the attributes of a generic password that this file
                // keeps are accepted; anything else would be silently lost.
                return status::internal_component;
        }
    }
    return status::success;
}

// Terminal escapes in a label must not rewrite the prompt that asks about it.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7f ? '?' : c;
    }
    return out;
}

std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string application_name(const std::string& executable) {
    return executable.empty() ? "An application" : base_name(executable);
}

bool has_controlling_terminal() noexcept {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

enum class Allowance { once, always };

// Writes the prompt to the controlling terminal and reads one line there, as
// the terminal echoes it, in lower case. false at end of input, which an
// empty line is not: readpassphrase cannot tell the two apart.
bool read_terminal_line(const std::string& prompt, std::string& out) {
    constexpr std::size_t longest_answer = 16;
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string_view rest = prompt;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    out.clear();
    bool line = false;
    for (;;) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            line = true;
            break;
        }
        // A longer answer is none of the choices; the rest of it is read.
        if (out.size() <= longest_answer) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    ::close(fd);
    return line;
}

// Asks whether to allow this read once or to trust the application with the
// item; end of input refuses.
Status ask_allowance(const std::string& executable, const StoredItem& stored,
                     Allowance& allowance) {
    const std::string choices = "[once/always] (empty for once): ";
    const std::string first_prompt = "Allow this read once, or always allow " +
                                     printable(executable) + " to read \"" +
                                     printable(stored.label) + "\"? " + choices;
    const std::string retry_prompt = "Answer once or always. " + choices;
    std::string given;
    for (int attempt = 0; attempt < approval_attempts; ++attempt) {
        const std::string& prompt = attempt == 0 ? first_prompt : retry_prompt;
        if (!read_terminal_line(prompt, given)) return status::user_canceled;
        if (given.empty() || given == "once" || given == "o") {
            allowance = Allowance::once;
            return status::success;
        }
        if (given == "always" || given == "a") {
            allowance = Allowance::always;
            return status::success;
        }
    }
    return status::user_canceled;
}

// Asks at the terminal and opens the secret key with the answer. An
// application the item does not trust is then asked whether to allow the
// read once or always; a trusted one only unlocks the keychain.
Status approve_read(const KeychainFile& file, const StoredItem& stored,
                    const std::string& executable, bool trusted, SecretBytes& secret_key,
                    Allowance& allowance) {
    allowance = Allowance::once;
    if (!has_controlling_terminal()) return status::interaction_not_allowed;
    const std::string password_line =
        "Password for keychain \"" + printable(base_name(file.path)) + "\" (empty to deny): ";
    const std::string first_prompt = printable(application_name(executable)) + " wants to read \"" +
                                     printable(stored.label) + "\" from the keychain " +
                                     printable(file.path) + ".\n" + password_line;
    const std::string retry_prompt = "The password is not correct.\n" + password_line;

    SecretBytes password = secret_bytes(password_buffer_size);
    if (!password) return status::allocate;
    char* buffer = reinterpret_cast<char*>(password.get());
    for (int attempt = 0; attempt < approval_attempts; ++attempt) {
        const std::string& prompt = attempt == 0 ? first_prompt : retry_prompt;
        // A read that fails once the terminal was there (hang-up, end of
        // input) refuses, like an empty answer.
        if (read_passphrase(prompt.c_str(), buffer, password_buffer_size) == nullptr ||
            buffer[0] == '\0') {
            return status::user_canceled;
        }
        const Status result = unwrap_secret_key(file, buffer, std::strlen(buffer), secret_key);
        sodium_memzero(buffer, password_buffer_size);
        if (result == status::auth_failed) continue;
        if (result != status::success) return result;
        password.reset();
        // Without a path there is nothing to trust; the read is allowed once.
        if (trusted || executable.empty()) return status::success;
        const Status asked = ask_allowance(executable, stored, allowance);
        if (asked != status::success) secret_key.reset();
        return asked;
    }
    return status::auth_failed;
}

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

bool kdf_limits(KdfPreset preset, unsigned long long& opslimit, std::size_t& memlimit) noexcept {
    switch (preset) {
        case KdfPreset::interactive:
            opslimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
            memlimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
            return true;
        case KdfPreset::moderate:
            opslimit = crypto_pwhash_OPSLIMIT_MODERATE;
            memlimit = crypto_pwhash_MEMLIMIT_MODERATE;
            return true;
        case KdfPreset::sensitive:
            opslimit = crypto_pwhash_OPSLIMIT_SENSITIVE;
            memlimit = crypto_pwhash_MEMLIMIT_SENSITIVE;
            return true;
    }
    return false;
}

Status initialize_keychain(sqlite3* db, std::span<const char> password, KdfPreset preset) {
    KdfParameters kdf{};
    kdf.algorithm = crypto_pwhash_ALG_ARGON2ID13;
    if (!kdf_limits(preset, kdf.opslimit, kdf.memlimit)) return status::internal_component;
    randombytes_buf(kdf.salt.data(), kdf.salt.size());
    std::array<unsigned char, crypto_box_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> nonce{};
    std::array<unsigned char, wrapped_key_length> wrapped{};
    randombytes_buf(nonce.data(), nonce.size());
    {
        SecretBytes secret_key = secret_bytes(crypto_box_SECRETKEYBYTES);
        SecretBytes key = secret_bytes(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
        if (!secret_key || !key) return status::allocate;
        if (crypto_box_keypair(public_key.data(), secret_key.get()) != 0) {
            return status::internal_component;
        }
        errno = 0;
        if (crypto_pwhash(key.get(), crypto_aead_xchacha20poly1305_ietf_KEYBYTES, password.data(),
                          password.size(), kdf.salt.data(), kdf.opslimit, kdf.memlimit,
                          kdf.algorithm) != 0) {
            return errno == ENOMEM || errno == 0 ? status::allocate : status::internal_component;
        }
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            wrapped.data(), nullptr, secret_key.get(), crypto_box_SECRETKEYBYTES, public_key.data(),
            public_key.size(), nullptr, nonce.data(), key.get());
    }

    Status result = begin_write(db);
    if (result != status::success) return result;
    result = exec(db, header_pragmas);
    if (result == status::success) result = exec(db, schema);
    if (result == status::success) {
        Statement statement;
        result = prepare(db,
                         "INSERT INTO keychain (id, public_key, kdf_algorithm, kdf_opslimit, "
                         "kdf_memlimit, kdf_salt, wrap_nonce, wrapped_secret_key, created) "
                         "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                         statement);
        if (result == status::success) {
            sqlite3_stmt* s = statement.get();
            bind_bytes(s, 1, public_key.data(), public_key.size());
            sqlite3_bind_int64(s, 2, kdf.algorithm);
            sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(kdf.opslimit));
            sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(kdf.memlimit));
            bind_bytes(s, 5, kdf.salt.data(), kdf.salt.size());
            bind_bytes(s, 6, nonce.data(), nonce.size());
            bind_bytes(s, 7, wrapped.data(), wrapped.size());
            sqlite3_bind_int64(s, 8, now());
            result = sqlite_status(sqlite3_step(s));
        }
    }
    return commit_or_roll_back(db, result);
}

Status read_trusted_applications(sqlite3* db, sqlite3_int64 item_id,
                                 std::vector<TrustedApplication>& out) {
    Statement statement;
    Status result = prepare(db,
                            "SELECT path, sha256 FROM trusted_applications WHERE item_id = ?1 "
                            "ORDER BY path",
                            statement);
    if (result != status::success) return result;
    sqlite3_stmt* s = statement.get();
    sqlite3_bind_int64(s, 1, item_id);
    int code;
    while ((code = sqlite3_step(s)) == SQLITE_ROW) {
        TrustedApplication application{};
        application.path = column_bytes(s, 0);
        if (!column_array(s, 1, application.digest)) return status::invalid_keychain;
        out.push_back(std::move(application));
    }
    return code == SQLITE_DONE ? status::success : sqlite_status(code);
}

Status read_records(sqlite3* db, sqlite3_stmt* s, std::vector<ItemRecord>& out) {
    int code;
    while ((code = sqlite3_step(s)) == SQLITE_ROW) {
        ItemRecord record{};
        const sqlite3_int64 item_class = sqlite3_column_int64(s, 1);
        if (item_class < 0 || item_class > UINT32_MAX) return status::invalid_keychain;
        record.item_class = static_cast<ItemClass>(item_class);
        record.service = column_bytes(s, 2);
        record.account = column_bytes(s, 3);
        record.label = column_bytes(s, 4);
        record.access_descriptor = column_bytes(s, 5);
        record.created = sqlite3_column_int64(s, 6);
        record.modified = sqlite3_column_int64(s, 7);
        const Status result =
            read_trusted_applications(db, sqlite3_column_int64(s, 0), record.trusted_applications);
        if (result != status::success) return result;
        out.push_back(std::move(record));
    }
    return code == SQLITE_DONE ? status::success : sqlite_status(code);
}

constexpr const char* record_columns =
    "SELECT id, class, service, account, label, access_descriptor, created, modified FROM items ";

}  // namespace

// ---------------------------------------------------------------------------
// The platform's face

const char* status_message(Status code) noexcept {
    switch (code) {
        case status::success:
            return "No error.";
        case status::io:
            return "I/O error.";
        case status::write_permissions:
            return "Write permissions error.";
        case status::allocate:
            return "Failed to allocate memory.";
        case status::user_canceled:
            return "User canceled the operation.";
        case status::internal_component:
            return "errSecInternalComponent";
        case status::auth_failed:
            return "The user name or passphrase you entered is not correct.";
        case status::no_such_keychain:
            return "The specified keychain could not be found.";
        case status::invalid_keychain:
            return "The specified keychain is not a valid keychain file.";
        case status::duplicate_keychain:
            return "A keychain with the same name already exists.";
        case status::duplicate_item:
            return "The specified item already exists in the keychain.";
        case status::item_not_found:
            return "The specified item could not be found in the keychain.";
        case status::interaction_not_allowed:
            return "User interaction is not allowed.";
        case status::decode:
            return "Unable to decode the provided data.";
        default:
            return nullptr;
    }
}

Status open_keychain(const char* path, Keychain& out) {
    return guarded([&] {
        if (path == nullptr || path[0] == '\0') return status::no_such_keychain;
        if (sodium_init() < 0) return status::internal_component;
        Status result = check_header(path);
        if (result != status::success) return result;
        auto file = std::make_shared<KeychainFile>();
        file->path = path;
        result = open_database(path, file->db, file->resolved_path);
        if (result == status::success) result = read_key_material(*file);
        if (result != status::success) return result;
        out.reset(new KeychainObject{std::move(file)});
        return status::success;
    });
}

Status find_generic_password(KeychainObject& keychain, std::string_view service,
                             std::string_view account, Item& out) {
    return guarded([&] {
        Statement statement;
        Status result = prepare(keychain.file->db.get(),
                                "SELECT 1 FROM items "
                                "WHERE class = ?1 AND service = ?2 AND account = ?3",
                                statement);
        if (result != status::success) return result;
        sqlite3_stmt* s = statement.get();
        bind_identity(s, generic_password_class, service, account);
        const int code = sqlite3_step(s);
        if (code == SQLITE_DONE) return status::item_not_found;
        if (code != SQLITE_ROW) return sqlite_status(code);
        out.reset(new ItemObject{keychain.file, generic_password_class, std::string(service),
                                 std::string(account)});
        return status::success;
    });
}

Status copy_content(ItemObject& item, std::uint32_t& length, void*& data) {
    return guarded([&] {
        const KeychainFile& file = *item.file;
        const std::string executable = application::executable_path();
        // The row is read, and its read transaction ended, before the prompt:
        // no lock is held while the user thinks.
        StoredItem stored;
        Status result = load_item(item, executable, stored);
        if (result != status::success) return result;
        const bool trusted = runs_trusted(stored);
        SecretBytes secret_key;
        if (trusted && cached_secret_key(file, secret_key)) {
            return unseal(file, item, stored.sealed, secret_key.get(), length, data);
        }
        Allowance allowance = Allowance::once;
        result = approve_read(file, stored, executable, trusted, secret_key, allowance);
        if (result != status::success) return result;
        result = unseal(file, item, stored.sealed, secret_key.get(), length, data);
        if (result != status::success) return result;

        // The trust is recorded from the file that runs now: the digest is
        // taken again, after the user's answer.
        application::Digest digest{};
        if (allowance == Allowance::always) {
            result = application::executable_digest(digest)
                         ? trust_application(item, executable, digest)
                         : status::io;
        }
        UnlockOutcome outcome{};
        int keyring_error = 0;
        if (result == status::success) {
            result = keep_unlocked(file, secret_key.get(), outcome, keyring_error);
        }
        // The user asked for more than a read: what could not be kept fails
        // the read instead of being forgotten without a word.
        if (result != status::success) {
            free_content(data);
            data = nullptr;
            length = 0;
        }
        return result;
    });
}

void free_content(void* data) noexcept { sodium_free(data); }

Status modify_attributes_and_data(ItemObject& item, std::span<const Attribute> attributes,
                                  std::uint32_t length, const void* data) {
    return guarded([&] {
        if (length > 0 && data == nullptr) return status::internal_component;
        Attributes changed;
        Status result = parse_attributes(attributes, changed);
        if (result != status::success) return result;
        const std::string_view service = changed.service.value_or(item.service);
        const std::string_view account = changed.account.value_or(item.account);
        std::string sealed;
        result = seal(*item.file, item.item_class, service, account, length, data, sealed);
        if (result != status::success) return result;

        sqlite3* db = item.file->db.get();
        result = begin_write(db);
        if (result != status::success) return result;
        Statement statement;
        result = prepare(db,
                         "UPDATE items SET service = ?4, account = ?5, "
                         "label = coalesce(?6, label), data = ?7, modified = ?8 "
                         "WHERE class = ?1 AND service = ?2 AND account = ?3",
                         statement);
        if (result == status::success) {
            sqlite3_stmt* s = statement.get();
            bind_identity(s, item.item_class, item.service, item.account);
            bind_bytes(s, 4, service);
            bind_bytes(s, 5, account);
            if (changed.label) bind_bytes(s, 6, *changed.label);
            bind_bytes(s, 7, sealed);
            sqlite3_bind_int64(s, 8, now());
            result = sqlite_status(sqlite3_step(s));
            if (result == status::success && sqlite3_changes(db) == 0) {
                result = status::item_not_found;
            }
        }
        result = commit_or_roll_back(db, result);
        if (result == status::success) {
            item.service = service;
            item.account = account;
        }
        return result;
    });
}

Status create_access(std::string_view descriptor,
                     std::span<const TrustedApplication> trusted_applications, Access& out) {
    return guarded([&] {
        for (const TrustedApplication& application : trusted_applications) {
            if (application.path.empty() || application.path[0] != '/') {
                return status::internal_component;
            }
        }
        out.reset(new AccessObject{std::string(descriptor),
                                   std::vector<TrustedApplication>(trusted_applications.begin(),
                                                                   trusted_applications.end())});
        return status::success;
    });
}

Status create_item_from_content(ItemClass item_class, std::span<const Attribute> attributes,
                                std::uint32_t length, const void* data, KeychainObject& keychain,
                                AccessObject& access, Item& out) {
    return guarded([&] {
        if (length > 0 && data == nullptr) return status::internal_component;
        Attributes given;
        Status result = parse_attributes(attributes, given);
        if (result != status::success) return result;
        const std::string_view service = given.service.value_or("");
        const std::string_view account = given.account.value_or("");
        const std::string_view label = given.label.value_or(service);
        std::string sealed;
        result = seal(*keychain.file, item_class, service, account, length, data, sealed);
        if (result != status::success) return result;

        sqlite3* db = keychain.file->db.get();
        result = begin_write(db);
        if (result != status::success) return result;
        Statement insert;
        result = prepare(db,
                         "INSERT INTO items (class, service, account, label, access_descriptor, "
                         "data, created, modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
                         insert);
        if (result == status::success) {
            sqlite3_stmt* s = insert.get();
            bind_identity(s, item_class, service, account);
            bind_bytes(s, 4, label);
            bind_bytes(s, 5, access.descriptor);
            bind_bytes(s, 6, sealed);
            sqlite3_bind_int64(s, 7, now());
            result = sqlite_status(sqlite3_step(s));
        }
        const sqlite3_int64 item_id = sqlite3_last_insert_rowid(db);
        for (const TrustedApplication& application : access.trusted_applications) {
            if (result != status::success) break;
            Statement trust;
            result = prepare(db,
                             "INSERT OR REPLACE INTO trusted_applications (item_id, path, sha256) "
                             "VALUES (?1, ?2, ?3)",
                             trust);
            if (result != status::success) break;
            sqlite3_stmt* s = trust.get();
            sqlite3_bind_int64(s, 1, item_id);
            bind_bytes(s, 2, application.path);
            bind_bytes(s, 3, application.digest.data(), application.digest.size());
            result = sqlite_status(sqlite3_step(s));
        }
        result = commit_or_roll_back(db, result);
        if (result != status::success) return result;
        out.reset(
            new ItemObject{keychain.file, item_class, std::string(service), std::string(account)});
        return status::success;
    });
}

// ---------------------------------------------------------------------------
// Administration

std::optional<KdfPreset> kdf_preset_named(std::string_view name) noexcept {
    if (name == "interactive") return KdfPreset::interactive;
    if (name == "moderate") return KdfPreset::moderate;
    if (name == "sensitive") return KdfPreset::sensitive;
    return std::nullopt;
}

Status create_keychain(const char* path, std::span<const char> password, KdfPreset preset) {
    return guarded([&] {
        if (sodium_init() < 0) return status::internal_component;
        if (password.size() > max_password_length) return status::internal_component;
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            switch (errno) {
                case EEXIST:
                case ELOOP:
                    return status::duplicate_keychain;
                case ENOENT:
                case ENOTDIR:
                    return status::no_such_keychain;
                case EACCES:
                case EPERM:
                case EROFS:
                    return status::write_permissions;
                default:
                    return status::io;
            }
        }
        // The umask may have taken more than the group and other bits.
        const bool private_file = ::fchmod(fd, 0600) == 0;
        ::close(fd);
        Status result = private_file ? status::success : status::io;
        if (result == status::success) {
            Database db;
            std::string resolved;
            result = open_database(path, db, resolved);
            if (result == status::success) result = initialize_keychain(db.get(), password, preset);
        }
        if (result != status::success) ::unlink(path);
        return result;
    });
}

const std::string& keychain_path(const KeychainObject& keychain) noexcept {
    return keychain.file->path;
}

Status find_items(KeychainObject& keychain, ItemClass item_class,
                  std::optional<std::string_view> service, std::optional<std::string_view> account,
                  std::vector<ItemRecord>& out) {
    return guarded([&] {
        sqlite3* db = keychain.file->db.get();
        const std::string sql = std::string(record_columns) +
                                "WHERE class = ?1 AND (?2 IS NULL OR service = ?2) "
                                "AND (?3 IS NULL OR account = ?3) ORDER BY id";
        Statement statement;
        Status result = prepare(db, sql.c_str(), statement);
        if (result != status::success) return result;
        sqlite3_stmt* s = statement.get();
        sqlite3_bind_int64(s, 1, item_class);
        if (service) bind_bytes(s, 2, *service);
        if (account) bind_bytes(s, 3, *account);
        // One read transaction for the items and their trusted applications.
        result = exec(db, "BEGIN");
        if (result != status::success) return result;
        result = read_records(db, s, out);
        statement.reset();
        exec(db, "COMMIT");
        return result;
    });
}

Status item_record(ItemObject& item, ItemRecord& out) {
    std::vector<ItemRecord> records;
    KeychainObject keychain{item.file};
    const Status result =
        find_items(keychain, item.item_class, item.service, item.account, records);
    if (result != status::success) return result;
    if (records.empty()) return status::item_not_found;
    out = std::move(records.front());
    return status::success;
}

Status delete_item(ItemObject& item) {
    return guarded([&] {
        sqlite3* db = item.file->db.get();
        Status result = begin_write(db);
        if (result != status::success) return result;
        Statement statement;
        result = prepare(db, "DELETE FROM items WHERE class = ?1 AND service = ?2 AND account = ?3",
                         statement);
        if (result == status::success) {
            sqlite3_stmt* s = statement.get();
            bind_identity(s, item.item_class, item.service, item.account);
            result = sqlite_status(sqlite3_step(s));
            if (result == status::success && sqlite3_changes(db) == 0) {
                result = status::item_not_found;
            }
        }
        return commit_or_roll_back(db, result);
    });
}

Status copy_content_with_password(ItemObject& item, std::span<const char> password,
                                  std::uint32_t& length, void*& data) {
    return guarded([&] {
        StoredItem stored;
        Status result = load_item(item, {}, stored);
        if (result != status::success) return result;
        SecretBytes secret_key;
        result = unwrap_secret_key(*item.file, password.data(), password.size(), secret_key);
        if (result != status::success) return result;
        return unseal(*item.file, item, stored.sealed, secret_key.get(), length, data);
    });
}

Status keychain_timeout(KeychainObject& keychain, std::uint32_t& seconds) {
    return guarded([&] { return read_timeout(keychain.file->db.get(), seconds); });
}

Status set_keychain_timeout(KeychainObject& keychain, std::uint32_t seconds) {
    return guarded([&] {
        sqlite3* db = keychain.file->db.get();
        Status result = begin_write(db);
        if (result != status::success) return result;
        {
            Statement statement;
            result = prepare(db, "INSERT OR REPLACE INTO settings (name, value) VALUES (?1, ?2)",
                             statement);
            if (result == status::success) {
                sqlite3_stmt* s = statement.get();
                sqlite3_bind_text(s, 1, timeout_setting, -1, SQLITE_STATIC);
                sqlite3_bind_int64(s, 2, seconds);
                result = sqlite_status(sqlite3_step(s));
            }
        }
        result = commit_or_roll_back(db, result);
        if (result == status::success)
            keyring::set_timeout(key_description(*keychain.file), seconds);
        return result;
    });
}

Status unlock_keychain(KeychainObject& keychain, std::span<const char> password,
                       UnlockOutcome& outcome, int& keyring_error) {
    return guarded([&] {
        SecretBytes secret_key;
        const Status result =
            unwrap_secret_key(*keychain.file, password.data(), password.size(), secret_key);
        if (result != status::success) return result;
        return keep_unlocked(*keychain.file, secret_key.get(), outcome, keyring_error);
    });
}

Status lock_keychain(KeychainObject& keychain) {
    return guarded([&] {
        keyring::remove(key_description(*keychain.file));
        return status::success;
    });
}

void lock_all_keychains() noexcept { keyring::remove_all(keyring::description_prefix); }

bool keychain_unlocked(KeychainObject& keychain) noexcept {
    try {
        SecretBytes secret_key;
        return cached_secret_key(*keychain.file, secret_key);
    } catch (...) {
        return false;
    }
}

}  // namespace tulvane::platform
