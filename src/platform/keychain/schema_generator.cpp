// Runs at build time: writes the header of what each version's file must
// hold in sqlite_schema, found by running the migrations in an empty
// database of the SQLite that the programs link. A file's schema is then
// compared with a constant at every open instead of with a database made
// anew each time.
//
//   keychain_schema_generator OUTPUT
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/keychain/format.h"
#include "platform/keychain/statements.h"

namespace {

using tulvane::platform::format_version;
using tulvane::platform::migrations;

bool schema_entries(sqlite3* db, std::string& out) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, tulvane::platform::sql::schema_entries, -1, &statement, nullptr) !=
        SQLITE_OK) {
        return false;
    }
    out.clear();
    int code;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        if (text != nullptr) {
            out.append(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        }
        out += '\n';
    }
    sqlite3_finalize(statement);
    return code == SQLITE_DONE;
}

// A C++ string literal of any bytes, a line of them to a line.
std::string literal(const std::string& bytes) {
    std::string out = "\"";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += i + 1 < bytes.size() ? "\\n\"\n    \"" : "\\n";
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + '"';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: keychain_schema_generator OUTPUT\n", stderr);
        return 2;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "keychain_schema_generator: %s\n", sqlite3_errmsg(db));
        return 1;
    }
    std::string out =
        "// Generated at build time by keychain_schema_generator from format.h.\n"
        "#pragma once\n\n"
        "#include \"platform/keychain/format.h\"\n\n"
        "namespace tulvane::platform {\n\n"
        "// expected_schema[v - 1]: the schema's entries in a file of version v.\n"
        "inline constexpr const char* expected_schema[] = {\n";
    std::string entries;
    for (std::uint32_t version = 1; version <= format_version; ++version) {
        char* error = nullptr;
        if (sqlite3_exec(db, migrations[version - 1], nullptr, nullptr, &error) != SQLITE_OK ||
            !schema_entries(db, entries)) {
            std::fprintf(stderr, "keychain_schema_generator: version %u: %s\n", version,
                         error != nullptr ? error : sqlite3_errmsg(db));
            sqlite3_free(error);
            sqlite3_close(db);
            return 1;
        }
        out += "    // " + std::to_string(version) + "\n    " + literal(entries) + ",\n";
    }
    sqlite3_close(db);
    out +=
        "};\n"
        "static_assert(sizeof expected_schema / sizeof expected_schema[0] == format_version);\n\n"
        "}  // namespace tulvane::platform\n";
    std::FILE* file = std::fopen(argv[1], "w");
    const bool written = file != nullptr && std::fputs(out.c_str(), file) >= 0;
    if (file == nullptr || std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "keychain_schema_generator: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
