// Every SQL text that the keychain runs on a file, beside the layout they
// read and write (format.h, whose migrations make the schema). A change of
// a column is a change here and there, and nowhere else.
//
// Parameters ?1 to ?3 are an item's identity (class, service, account)
// wherever a statement names an item, as bind_identity binds them.
#pragma once

#include "platform/keychain/format.h"

namespace tulvane::platform::sql {

// -- Connections and transactions

// Set on every connection. The file may come from anyone: its pages are
// checked as they are read, and attributes never spill into temporary files
// elsewhere. (Foreign keys are enforced through sqlite3_db_config.)
inline constexpr const char* configure =
    "PRAGMA cell_size_check = ON;"
    "PRAGMA temp_store = MEMORY;";
// Set before each write, and only then: what is deleted is overwritten, and
// each commit reaches the disk. A read needs neither.
inline constexpr const char* configure_writes =
    "PRAGMA secure_delete = ON;"
    "PRAGMA synchronous = FULL;";
inline constexpr const char* begin_read = "BEGIN";
// Writers take the write lock at BEGIN.
inline constexpr const char* begin_write = "BEGIN IMMEDIATE";
inline constexpr const char* commit = "COMMIT";
inline constexpr const char* roll_back = "ROLLBACK";

// -- The header and the schema

// Application id and version go into the header inside the same transaction
// as the schema, so that a file is a keychain only once it is complete.
inline constexpr const char* set_application_id = "PRAGMA application_id = 1414288971;";
static_assert(application_id == 1414288971);
inline constexpr const char* read_version = "PRAGMA user_version";
// Followed by the version's number.
inline constexpr const char* set_version_prefix = "PRAGMA user_version = ";
// The schema's entries as the check compares them, one line each, in an order
// of their own; what each version's file must hold is generated at build
// time by running the migrations in an empty database of SQLite's.
inline constexpr const char* schema_entries =
    "SELECT quote(type) || ',' || quote(name) || ',' || quote(tbl_name) || ',' || quote(sql) "
    "FROM sqlite_schema ORDER BY type, name";
// The same columns unquoted and unordered, which the check at each open
// quotes and orders itself, as schema_entries above does at build time:
// half the instructions, and any difference between the two makes
// every open fail.
inline constexpr const char* schema_columns = "SELECT type, name, tbl_name, sql FROM sqlite_schema";

// -- The key material (the keychain table's one row)

inline constexpr const char* insert_key_material =
    "INSERT INTO keychain (id, public_key, kdf_algorithm, kdf_opslimit, "
    "kdf_memlimit, kdf_salt, wrap_nonce, wrapped_secret_key, created) "
    "VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// Columns 0 to 6 in this order.
inline constexpr const char* select_key_material =
    "SELECT public_key, kdf_algorithm, kdf_opslimit, kdf_memlimit, "
    "kdf_salt, wrap_nonce, wrapped_secret_key FROM keychain WHERE id = 1";
// A new key pair: the public key, salt, nonce and wrapping (?1 to ?4) only
// over the key material that was read (?5 to ?8): a change in between
// changes no row.
inline constexpr const char* update_key_material =
    "UPDATE keychain SET public_key = ?1, kdf_salt = ?2, wrap_nonce = ?3, "
    "wrapped_secret_key = ?4 "
    "WHERE id = 1 AND public_key = ?5 AND kdf_salt = ?6 AND wrap_nonce = ?7 "
    "AND wrapped_secret_key = ?8";

// -- Settings

inline constexpr const char* select_setting = "SELECT value, mac FROM settings WHERE name = ?1";
inline constexpr const char* replace_setting =
    "INSERT OR REPLACE INTO settings (name, value, mac) VALUES (?1, ?2, ?3)";
// Every setting, and a new MAC for one (?1 its name, ?2 the MAC).
inline constexpr const char* select_settings = "SELECT name, value, mac FROM settings";
inline constexpr const char* update_setting_mac = "UPDATE settings SET mac = ?2 WHERE name = ?1";

// -- Items

// The item and the row of trust at the executable's path (?4), if any.
inline constexpr const char* select_item_for_read =
    "SELECT label, data, trusted.sha256, trusted.mac FROM items "
    "LEFT JOIN trusted_applications AS trusted "
    "ON trusted.item_id = items.id AND trusted.path = ?4 "
    "WHERE class = ?1 AND service = ?2 AND account = ?3";
// The items of a class (?1), of a service (?2) and an account (?3) when
// these are bound, in the order they were made; columns 0 to 7 in this order.
inline constexpr const char* select_item_records =
    "SELECT id, class, service, account, label, access_descriptor, created, modified FROM items "
    "WHERE class = ?1 AND (?2 IS NULL OR service = ?2) "
    "AND (?3 IS NULL OR account = ?3) ORDER BY id";
// The services of a class's (?1) items of an account (?2), in no order.
inline constexpr const char* select_services_of_account =
    "SELECT service FROM items WHERE class = ?1 AND account = ?2";
// ?4 label, ?5 access descriptor, ?6 sealed data, ?7 the time made.
inline constexpr const char* insert_item =
    "INSERT INTO items (class, service, account, label, access_descriptor, "
    "data, created, modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)";
// ?4 and ?5 the new service and account, ?6 the new label or NULL to keep
// it, ?7 the sealed data, ?8 the time changed.
inline constexpr const char* update_item =
    "UPDATE items SET service = ?4, account = ?5, "
    "label = coalesce(?6, label), data = ?7, modified = ?8 "
    "WHERE class = ?1 AND service = ?2 AND account = ?3";
inline constexpr const char* delete_item =
    "DELETE FROM items WHERE class = ?1 AND service = ?2 AND account = ?3";
// Every item's row, identity and sealed data, and new sealed data for one
// (?1 its row, ?2 the data): the modification time stays, since the value
// does not change.
inline constexpr const char* select_sealed_items =
    "SELECT id, class, service, account, data FROM items ORDER BY id";
inline constexpr const char* update_sealed_data = "UPDATE items SET data = ?2 WHERE id = ?1";

// -- Trusted applications

inline constexpr const char* select_trusted_applications =
    "SELECT path, sha256 FROM trusted_applications WHERE item_id = ?1 ORDER BY path";
// ?1 the item's row, ?2 path, ?3 digest, ?4 MAC.
inline constexpr const char* replace_trusted_application =
    "INSERT OR REPLACE INTO trusted_applications (item_id, path, sha256, mac) "
    "VALUES (?1, ?2, ?3, ?4)";
// The same for the item named by its identity: ?4 path, ?5 digest, ?6 MAC.
inline constexpr const char* replace_trusted_application_of_item =
    "INSERT OR REPLACE INTO trusted_applications (item_id, path, sha256, mac) "
    "SELECT id, ?4, ?5, ?6 FROM items "
    "WHERE class = ?1 AND service = ?2 AND account = ?3";
// Every row of trust with its item's identity; columns 0 to 6 in this order.
inline constexpr const char* select_all_trusted_applications =
    "SELECT trusted.item_id, trusted.path, trusted.sha256, trusted.mac, "
    "items.class, items.service, items.account FROM trusted_applications AS trusted "
    "JOIN items ON items.id = trusted.item_id";
// A new MAC for one row of trust: ?1 the item's row, ?2 path, ?3 MAC.
inline constexpr const char* update_trusted_application_mac =
    "UPDATE trusted_applications SET mac = ?3 WHERE item_id = ?1 AND path = ?2";
inline constexpr const char* delete_trusted_application =
    "DELETE FROM trusted_applications WHERE path = ?4 AND item_id = "
    "(SELECT id FROM items WHERE class = ?1 AND service = ?2 AND account = ?3)";

}  // namespace tulvane::platform::sql
