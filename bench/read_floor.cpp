// The floor of a trusted read: what the read of one value must ask of the
// libraries it stands on, and nothing it checks. It starts libsodium,
// configures SQLite as the keychain does, opens the file read-only, reads
// the key material, asks the user database for the account, reads the item
// with its trust at the program's path, makes the one X25519 multiplication
// that opening a sealed box costs, and starts the command with A set. No
// directory, side file, lock, unlocked state, digest or MAC is looked at, no
// value is decrypted or checked, and nothing is kept from being dumped.
//
//   read_floor KEYCHAIN SERVICE TRUSTED_PATH COMMAND [ARG...]
#include <pwd.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A generic password's class, as the keychain stores it.
constexpr sqlite3_int64 generic_password = 0x67656e70;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "read_floor: %s\n", what);
    std::exit(1);
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    return statement;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) fail("usage: read_floor KEYCHAIN SERVICE TRUSTED_PATH COMMAND [ARG...]");
    if (sodium_init() < 0) fail("sodium_init");
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail("open");

    sqlite3_stmt* keys = prepare(db, "SELECT public_key FROM keychain WHERE id = 1");
    if (sqlite3_step(keys) != SQLITE_ROW || sqlite3_column_bytes(keys, 0) != 32)
        fail("key material");
    unsigned char public_key[32];
    std::memcpy(public_key, sqlite3_column_blob(keys, 0), sizeof public_key);
    sqlite3_finalize(keys);

    const passwd* user = getpwuid(getuid());
    if (user == nullptr) fail("getpwuid");

    sqlite3_stmt* item = prepare(db,
                                 "SELECT label, data, trusted.sha256, trusted.mac FROM items "
                                 "LEFT JOIN trusted_applications AS trusted "
                                 "ON trusted.item_id = items.id AND trusted.path = ?4 "
                                 "WHERE class = ?1 AND service = ?2 AND account = ?3");
    sqlite3_bind_int64(item, 1, generic_password);
    sqlite3_bind_blob(item, 2, argv[2], static_cast<int>(std::strlen(argv[2])), SQLITE_STATIC);
    sqlite3_bind_blob(item, 3, user->pw_name, static_cast<int>(std::strlen(user->pw_name)),
                      SQLITE_STATIC);
    sqlite3_bind_blob(item, 4, argv[3], static_cast<int>(std::strlen(argv[3])), SQLITE_STATIC);
    if (sqlite3_step(item) != SQLITE_ROW || sqlite3_column_type(item, 2) == SQLITE_NULL)
        fail("no trusted item");
    sqlite3_finalize(item);

    unsigned char scalar[32] = {1}, shared[32];
    if (crypto_scalarmult(shared, scalar, public_key) != 0) fail("X25519");

    if (::setenv("A", "x", 1) != 0) fail("setenv");
    ::execv(argv[4], argv + 4);
    fail("exec");
}
