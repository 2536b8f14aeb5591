// The keychain file's schema: exactly the one format.h describes, checked
// before anything else runs on the file, and brought up from older versions.
#include "platform/keychain/internal.h"

namespace tulvane::platform {

namespace {

// The schema's entries, one line each, in an order of their own.
Status schema_entries(sqlite3* db, std::string& out) {
    Statement statement;
    Status result = prepare(db,
                            "SELECT quote(type) || ',' || quote(name) || ',' || quote(tbl_name) || "
                            "',' || quote(sql) FROM sqlite_schema ORDER BY type, name",
                            statement);
    if (result != status::success) return result;
    out.clear();
    int code;
    while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
        out += column_text(statement.get(), 0);
        out += '\n';
    }
    return sqlite_status(code);
}

// What a file of the version holds: the statements that make it, run on an
// empty database of the process's own.
Status expected_entries(std::uint32_t version, std::string& out) {
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
    const Database db(raw);
    if (code != SQLITE_OK) return sqlite_status(code);
    Status result = exec(db.get(), schema);
    if (result == status::success && version >= 2) result = exec(db.get(), schema_version_2);
    if (result != status::success) return status::internal_component;
    return schema_entries(db.get(), out);
}

// Schema-defined code (a trigger, a view) would run in our statements; an
// index or a column more would keep what we never check.
Status matches_version(sqlite3* db, std::uint32_t version) {
    std::string expected;
    std::string found;
    Status result = expected_entries(version, expected);
    if (result == status::success) result = schema_entries(db, found);
    if (result != status::success) return result;
    return found == expected ? status::success : status::invalid_keychain;
}

Status read_version(sqlite3* db, std::uint32_t& out) {
    Statement statement;
    Status result = prepare(db, "PRAGMA user_version", statement);
    if (result != status::success) return result;
    const int code = sqlite3_step(statement.get());
    if (code != SQLITE_ROW)
        return code == SQLITE_DONE ? status::invalid_keychain : sqlite_status(code);
    const sqlite3_int64 version = sqlite3_column_int64(statement.get(), 0);
    if (version < oldest_format_version || version > format_version) {
        return status::invalid_keychain;
    }
    out = static_cast<std::uint32_t>(version);
    return status::success;
}

}  // namespace

Status check_schema(sqlite3* db) {
    std::uint32_t version = 0;
    Status result = read_version(db, version);
    if (result != status::success) return result;
    if (version == format_version) return matches_version(db, version);
    // An older file is checked as what it claims to be, and brought up in
    // the same transaction, so that no other writer comes in between.
    return write_transaction(db, [&] {
        Status written = read_version(db, version);
        if (written == status::success && version < format_version) {
            written = matches_version(db, version);
            if (written == status::success) written = exec(db, schema_version_2);
        }
        if (written == status::success) written = matches_version(db, format_version);
        return written;
    });
}

}  // namespace tulvane::platform
