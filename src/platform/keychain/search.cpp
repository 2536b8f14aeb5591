// Searches over the attributes of a keychain's items, for the system.
#include "platform/keychain/internal.h"

namespace tulvane::platform {

// One statement over the items' attributes: a keychain of thousands of items
// is listed without a statement for each.
Status find_generic_password_services(KeychainObject& keychain, std::string_view account,
                                      std::vector<std::string>& out) {
    return guarded([&] {
        return read_rows(
            keychain.file->db.get(), sql::select_services_of_account,
            [&](sqlite3_stmt* s) {
                sqlite3_bind_int64(s, 1, generic_password_class);
                bind_bytes(s, 2, account);
            },
            [&](sqlite3_stmt* s) {
                out.push_back(column_bytes(s, 0));
                return status::success;
            });
    });
}

}  // namespace tulvane::platform
