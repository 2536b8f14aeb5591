// The keychain file's schema: exactly the one format.h describes, checked
// before anything else runs on the file, and brought up from older versions.
#include <string>

#include "platform/keychain/expected_schema.h"
#include "platform/keychain/internal.h"

namespace tulvane::platform {

namespace {

Status schema_entries(sqlite3* db, std::string& out) {
    out.clear();
    return read_rows(db, sql::schema_entries, no_parameters, [&](sqlite3_stmt* s) {
        out += column_text(s, 0);
        out += '\n';
        return status::success;
    });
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
