// The keychain file's SQLite plumbing: opening, statements, transactions,
// and the statuses of SQLite's and the system's errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/big_endian.h"
#include "platform/keychain/internal.h"

namespace tulvane::platform {

namespace {

constexpr int busy_timeout_ms = 10000;
// The longest name SQLite's unix VFS takes; the rollback journal's is the
// file's followed by "-journal".
constexpr std::size_t max_database_name = 512;
constexpr std::string_view journal_suffix = "-journal";
static_assert(max_keychain_path_length + journal_suffix.size() == max_database_name);

Status configure(sqlite3* db) noexcept {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busy_timeout_ms);
    // The file may come from anyone: no schema-defined code runs, and no
    // statement can write the database's pages directly.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    // A deleted item takes its rows of trust with it. Set here, outside any
    // transaction, where the pragma would be ignored.
    int foreign_keys = 0;
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &foreign_keys);
    if (foreign_keys != 1) return status::internal_component;
    return exec(db, sql::configure);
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
    if (!resolved) return errno_status(errno);
    out = resolved.get();
    if (out != "/") out += '/';
    out += slash == std::string::npos ? given : given.substr(slash + 1);
    // SQLite refuses a longer name as if it could not open the file, or,
    // for the journal's, only at the first write.
    if (out.size() > max_keychain_path_length) return status::path_too_long;
    return status::success;
}

// Whoever may change a directory above the file may put a file of their own
// in its place, and the file's own directory is where the database makes its
// journal, by name: check_directories holds the rule for both.
Status directories_status(const std::string& resolved, std::string* offending = nullptr) {
    switch (platform::check_directories(resolved, offending)) {
        case PlaceVerdict::safe:
            return status::success;
        case PlaceVerdict::unsafe:
            return status::unsafe_permissions;
        case PlaceVerdict::failed:
            break;
    }
    return errno_status(errno);
}

// Reads the database header before SQLite sees the file, so that an empty,
// truncated, zero-filled or foreign file is refused cheaply and by one rule.
Status check_header(const char* path) noexcept {
    // O_NONBLOCK: a FIFO at the path must not hang the open.
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A link or a device at the path is not a keychain file.
        return errno == ELOOP || errno == ENXIO ? status::invalid_keychain : errno_status(errno);
    }
    unsigned char header[100];
    struct stat file_status {};
    Status result = status::success;
    if (::fstat(fd, &file_status) != 0) {
        result = status::io;
    } else if (!S_ISREG(file_status.st_mode)) {
        result = status::invalid_keychain;
    } else if (file_status.st_uid != ::geteuid() ||
               (file_status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Whoever else can write the file can seal later items to a key of
        // their own, as ssh refuses a key file others can change.
        result = status::unsafe_permissions;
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
                get_big_endian(header + 68, 4) != application_id ||
                get_big_endian(header + 60, 4) < oldest_format_version ||
                get_big_endian(header + 60, 4) > format_version ||
                // Only rollback journals: a file in WAL mode would have SQLite
                // open a log and a shared-memory file beside it.
                header[18] != 1 || header[19] != 1) {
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

Status key_material(sqlite3_stmt* s, KeychainFile& file) {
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

Status read_key_material(KeychainFile& file) {
    return read_row(
        file.db.get(), sql::select_key_material, no_parameters,
        [&](sqlite3_stmt* s) { return key_material(s, file); }, status::invalid_keychain);
}

}  // namespace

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
            if (code == refused_side_file) return status::unsafe_permissions;
            return status::write_permissions;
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

std::string column_text(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

Status exec(sqlite3* db, const char* sql) noexcept {
    return sqlite_status(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

namespace {

// An encrypted file that others can copy invites an offline guess at its
// password, as a private key others can read does: a write leaves the file
// without the group's and others' bits, and so its journal, which SQLite
// makes with the file's mode. By path, with no descriptor of our own, whose
// close would drop SQLite's locks on the file; the directory is one only
// the user can write, so what lstat saw is what chmod changes.
Status keep_private(sqlite3* db) noexcept {
    const char* path = sqlite3_db_filename(db, "main");
    struct stat file_status {};
    if (path == nullptr || path[0] == '\0') return status::io;
    if (::lstat(path, &file_status) != 0) return errno_status(errno);
    if (!S_ISREG(file_status.st_mode)) return status::invalid_keychain;
    if ((file_status.st_mode & (S_IRWXG | S_IRWXO)) == 0) return status::success;
    if (::chmod(path, file_status.st_mode & S_IRWXU) != 0) return errno_status(errno);
    return status::success;
}

}  // namespace

Status begin_write(sqlite3* db) noexcept {
    const Status kept = keep_private(db);
    if (kept != status::success) return kept;
    const Status configured = exec(db, sql::configure_writes);
    if (configured != status::success) return configured;
    return exec(db, sql::begin_write);
}

Status commit_or_roll_back(sqlite3* db, Status outcome) noexcept {
    if (outcome == status::success) {
        outcome = exec(db, sql::commit);
        if (outcome == status::success) return outcome;
    }
    exec(db, sql::roll_back);
    return outcome;
}

Status errno_status(int error) noexcept {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return status::no_such_keychain;
        case EACCES:
        case EPERM:
        case EROFS:
            return status::write_permissions;
        case ENOMEM:
            return status::allocate;
        case ENAMETOOLONG:
            return status::path_too_long;
        default:
            return status::io;
    }
}

std::int64_t now() noexcept { return static_cast<std::int64_t>(std::time(nullptr)); }

Status check_place(const char* path, std::string& resolved) {
    const Status result = resolved_path(path, resolved);
    if (result != status::success) return result;
    return directories_status(resolved);
}

Status open_database(const char* resolved, Database& out) {
    const char* vfs = keychain_vfs();
    if (vfs == nullptr) return status::internal_component;
    sqlite3* raw = nullptr;
    const int code =
        sqlite3_open_v2(resolved, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, vfs);
    out.reset(raw);
    if (code != SQLITE_OK) return sqlite_status(code);
    return configure(out.get());
}

Status check_keychain_directories(const char* path, std::string& offending) {
    return guarded([&] {
        std::string resolved;
        const Status result = resolved_path(path, resolved);
        if (result != status::success) return result;
        return directories_status(resolved, &offending);
    });
}

Status reread_key_material(KeychainFile& file) { return read_key_material(file); }

Status open_keychain_file(const char* path, KeychainFile& file) {
    file.path = path;
    Status result = check_place(path, file.resolved_path);
    if (result == status::success) result = check_side_files(file.resolved_path);
    if (result == status::success) result = check_header(file.resolved_path.c_str());
    if (result == status::success) result = open_database(file.resolved_path.c_str(), file.db);
    if (result != status::success) return result;
    return check_schema(file.db.get(), [&] { return read_key_material(file); });
}

}  // namespace tulvane::platform
