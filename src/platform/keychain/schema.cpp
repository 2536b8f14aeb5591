// The keychain file's schema: exactly the one format.h describes, checked
// before anything else runs on the file, and brought up from older versions.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/keychain/expected_schema.h"
#include "platform/keychain/internal.h"

namespace tulvane::platform {

namespace {

// quote() of SQLite: a text in single quotes, each of its own doubled.
void append_quoted(sqlite3_stmt* s, int column, std::string& out) {
    if (sqlite3_column_type(s, column) == SQLITE_NULL) {
        out += "NULL";
        return;
    }
    out += '\'';
    for (const char c : column_text(s, column)) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
}

// The lines of sql::schema_entries, ordered by type and name as SQLite's
// ORDER BY orders texts, byte by byte. Only texts are quoted the same way,
// and only the sql of an entry may be NULL: any other value is a schema
// that is not the format's.
Status schema_entries(sqlite3* db, std::string& out) {
    struct Entry {
        std::string type;
        std::string name;
        std::string line;
    };
    std::vector<Entry> entries;
    const Status result = read_rows(db, sql::schema_columns, no_parameters, [&](sqlite3_stmt* s) {
        for (int column = 0; column < 4; ++column) {
            const int type = sqlite3_column_type(s, column);
            if (type != SQLITE_TEXT && !(column == 3 && type == SQLITE_NULL)) {
                return status::invalid_keychain;
            }
        }
        Entry entry{column_text(s, 0), column_text(s, 1), {}};
        for (int column = 0; column < 4; ++column) {
            if (column > 0) entry.line += ',';
            append_quoted(s, column, entry.line);
        }
        entries.push_back(std::move(entry));
        return status::success;
    });
    if (result != status::success) return result;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.type != b.type ? a.type < b.type : a.name < b.name;
    });
    out.clear();
    for (const Entry& entry : entries) {
        out += entry.line;
        out += '\n';
    }
    return status::success;
}

// Schema-defined code (a trigger, a view) would run in our statements; an
// index or a column more would keep what we never check.
Status matches_version(sqlite3* db, std::uint32_t version) {
    std::string found;
    const Status result = schema_entries(db, found);
    if (result != status::success) return result;
    return found == expected_schema[version - 1] ? status::success : status::invalid_keychain;
}

Status read_version(sqlite3* db, std::uint32_t& out) {
    return read_row(
        db, sql::read_version, no_parameters,
        [&](sqlite3_stmt* s) {
            const sqlite3_int64 version = sqlite3_column_int64(s, 0);
            if (version < oldest_format_version || version > format_version) {
                return status::invalid_keychain;
            }
            out = static_cast<std::uint32_t>(version);
            return status::success;
        },
        status::invalid_keychain);
}

}  // namespace

Status migrate(sqlite3* db, std::uint32_t from) {
    for (std::uint32_t version = from + 1; version <= format_version; ++version) {
        const Status result = exec(db, migrations[version - 1]);
        if (result != status::success) return result;
    }
    const std::string set_version =
        std::string(sql::set_version_prefix) + std::to_string(format_version);
    return exec(db, set_version.c_str());
}

Status check_schema(sqlite3* db, const std::function<Status()>& read) {
    // One read transaction for the check and what follows it: the file is
    // locked, and its header looked at, once for both.
    std::uint32_t version = 0;
    bool older = false;
    Status result = read_transaction(db, [&] {
        Status checked = read_version(db, version);
        older = checked == status::success && version < format_version;
        if (checked == status::success && !older) {
            checked = matches_version(db, version);
            if (checked == status::success) checked = read();
        }
        return checked;
    });
    if (!older) return result;
    // An older file is checked as what it claims to be, and brought up in
    // the same transaction, so that no other writer comes in between.
    result = write_transaction(db, [&] {
        Status written = read_version(db, version);
        if (written == status::success && version < format_version) {
            written = matches_version(db, version);
            if (written == status::success) written = migrate(db, version);
        }
        if (written == status::success) written = matches_version(db, format_version);
        return written;
    });
    return result == status::success ? read() : result;
}

}  // namespace tulvane::platform
