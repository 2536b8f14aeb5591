// (in progress)
#include "platform/platform.h"
namespace tulvane::platform {
// No status has a text here, not even success, so a caller must handle nullptr before printing.
const char* status_message(Status) noexcept { return nullptr; }
void release(KeychainObject*) noexcept {}
void release(ItemObject*) noexcept {}
void release(AccessObject*) noexcept {}
// Every path fails and out stays untouched, so the status must be tested before the handle is
// dereferenced.
Status open_keychain(const char*, Keychain&) { return status::no_such_keychain; }
Status find_generic_password(KeychainObject&, std::string_view, std::string_view, Item&) { return status::item_not_found; }
Status copy_content(ItemObject&, std::uint32_t&, void*&) { return status::item_not_found; }
void free_content(void*) noexcept {}
Status modify_attributes_and_data(ItemObject&, std::span<const Attribute>, std::uint32_t, const void*) { return status::io; }
Status create_access(std::string_view, std::span<const TrustedApplication>, Access&) { return status::io; }
// Fails without looking at its arguments: nothing is stored, and out keeps what it held.
Status create_item_from_content(ItemClass, std::span<const Attribute>, std::uint32_t, const void*, KeychainObject&, AccessObject&, Item&) { return status::io; }
}
