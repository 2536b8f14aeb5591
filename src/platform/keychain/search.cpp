// Searches over the attributes of a keychain's items, for the system.
#include <new>

#include "platform/keychain/admin.h"
#include "platform/platform.h"

namespace tulvane::platform {

Status find_generic_password_services(KeychainObject& keychain, std::string_view account,
                                      std::vector<std::string>& out) {
    std::vector<ItemRecord> records;
    const Status result =
        find_items(keychain, generic_password_class, std::nullopt, account, records);
    if (result != status::success) return result;
    try {
        for (ItemRecord& record : records)
            out.push_back(std::move(record.service));
    } catch (const std::bad_alloc&) {
        return status::allocate;
    }
    return status::success;
}

}  // namespace tulvane::platform
