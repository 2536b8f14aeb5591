/*
 * Turns a namespace's dictionary into the data of one keychain item and back. load_store finds the
 * item by service and account, decodes its property list and copies the entries into a
 * StoreDictionary; write_store encodes the whole dictionary again and replaces the item's data, or
 * creates the item when it is given none. Both must be given the same service and account, or a
 * written store is not found again.
 */
#include "store/store_item.h"

#include <string.h>

#include <cstdint>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "base/diagnostics.h"
#include "platform/platform.h"
#include "store/keychain_status.h"
#include "store/user_entry.h"

namespace tulvane {

namespace plist = platform::plist;

namespace {

// The pointer goes into text itself, so text must live until the keychain call is over.
platform::Attribute attribute(platform::AttributeTag tag, const std::string& text) {
    return {tag, static_cast<std::uint32_t>(text.size()), text.data()};
}

}  // namespace

// Covers size() bytes, not spare capacity, and leaves the length as it was.
void wipe(std::string& bytes) noexcept { ::explicit_bzero(bytes.data(), bytes.size()); }

// Only the values are zeroed; the names and the entries themselves stay in the map.
void wipe(StoreDictionary& dictionary) noexcept {
    for (auto& entry : dictionary)
        wipe(entry.second);
}

// The explicit 3 is needed because the literal starts with a zero byte: taken as a C string it
// would be empty and refuse nothing.
bool is_storable_value(std::string_view value) noexcept {
    return value.size() <= max_value_length &&
           value.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// With the Linux bound, the name A leaves 131072 - 1 - 2 = 131069 bytes for the value; 131070 are
// refused, although is_storable_value alone would accept them.
bool is_storable_entry(std::string_view name, std::string_view value) noexcept {
    // The '=' and the terminating zero beside the name and the value.
    return is_storable_value(value) &&
           name.size() + value.size() + 2 <= max_environment_string_length;
}

platform::Keychain open_keychain_or_fail(const char* path) {
    // An empty path is refused here too, its first character being the terminating zero.
    if (path[0] != '/') fail(Token::keychain_login_unavailable);
    platform::Keychain keychain;
    const platform::Status status = platform::open_keychain(path, keychain);
    if (status != platform::status::success) fail_status(operation::open_keychain, status);
    return keychain;
}

std::string account_name() {
    const struct passwd* entry = real_user_entry();
    if (entry == nullptr || entry->pw_name == nullptr || entry->pw_name[0] == '\0') {
        fail(Token::account_unavailable);
    }
    std::string name = entry->pw_name;
    if (!platform::is_valid_utf8(name)) fail(Token::account_invalid);
    return name;
}

std::string store_service(std::string_view namespace_name) {
    return "tulvane." + std::string(namespace_name);
}

std::string store_label(std::string_view namespace_name) {
    return "Tulvane: " + std::string(namespace_name);
}

StoreDictionary load_store(platform::KeychainObject& keychain, const std::string& service,
                           const std::string& account, platform::Item& item, bool create_if_missing,
                           std::string_view purpose, const std::function<void()>& before_asking) {
    platform::Status status = platform::find_generic_password(keychain, service, account, item);
    if (status == platform::status::item_not_found) {
        if (create_if_missing) {
            item.reset();
            return {};
        }
        fail(Token::store_missing);
    }
    if (status != platform::status::success) fail_status(operation::find, status);

    std::uint32_t length = 0;
    void* data = nullptr;
    status = platform::copy_content(*item, purpose, length, data, before_asking);
    if (status != platform::status::success) {
        item.reset();
        fail_status(operation::read, status);
    }
    // Decoded from the platform's copy itself, which free_content wipes: the
    // encoded store is held once, not twice.
    std::optional<plist::Value> root =
        plist::decode(std::span(static_cast<const std::uint8_t*>(data), length));
    // Before the result is checked, so that a store that cannot be decoded does not leave the copy
    // behind.
    platform::free_content(data);
    auto* decoded = root ? std::get_if<plist::Dictionary>(&root->object) : nullptr;
    if (decoded == nullptr) {
        item.reset();
        fail(Token::store_invalid);
    }

    StoreDictionary dictionary;
    // One entry of the wrong type refuses the whole store: if it were skipped, the next
    // write_store would drop it from the item.
    for (auto& [key, value] : decoded->entries) {
        auto* name = std::get_if<plist::String>(&key.object);
        auto* bytes = std::get_if<plist::Data>(&value.object);
        if (name == nullptr || bytes == nullptr) {
            item.reset();
            fail(Token::store_invalid_entry);
        }
        // A key written twice keeps its last value. Copied, not moved: a
        // short value moved out would stay behind in the decoded tree, which
        // is released without a wipe. Each is released once copied, so that
        // the store is held about once at any time.
        std::string& slot = dictionary[std::move(name->text)];
        // Empty for a new key. For a repeated one, a 5-byte value assigned over a 40-byte one
        // could leave the old tail in the buffer.
        wipe(slot);
        slot = bytes->bytes;
        wipe(bytes->bytes);
        // Swapping with a temporary gives the buffer up; clear() would keep its capacity.
        std::string().swap(bytes->bytes);
    }
    return dictionary;
}

void write_store(platform::KeychainObject& keychain, platform::Item item,
                 const std::string& service, const std::string& account, const std::string& label,
                 const StoreDictionary& dictionary) {
    std::string encoded;
    // Every keychain call takes a 32-bit length.
    if (!plist::encode_binary_dictionary(dictionary, encoded) ||
        encoded.size() > std::numeric_limits<std::uint32_t>::max()) {
        fail(Token::store_serialize_failed);
    }
    const auto length = static_cast<std::uint32_t>(encoded.size());

    platform::Status status;
    if (item) {
        // Service, account and access stay; the label is written again.
        const platform::Attribute attributes[] = {attribute(platform::label_attribute, label)};
        status = platform::modify_attributes_and_data(*item, attributes, length, encoded.data());
        item.reset();
    } else {
        // Service and account are what load_store searches by, so a new item must carry both.
        const platform::Attribute attributes[] = {
            attribute(platform::service_attribute, service),
            attribute(platform::account_attribute, account),
            attribute(platform::label_attribute, label),
        };
        // No application is trusted: every read of a new store asks the user.
        const std::vector<platform::TrustedApplication> no_trusted_applications;
        platform::Access access;
        status = platform::create_access(label, no_trusted_applications, access);
        if (status != platform::status::success || !access) {
            // Success without an access object is also a failure, as *access is used below; it is
            // reported as internal_component because the status itself says success.
            fail_status(operation::create_access, status != platform::status::success
                                                      ? status
                                                      : platform::status::internal_component);
        }
        platform::Item created;
        status =
            platform::create_item_from_content(platform::generic_password_class, attributes, length,
                                               encoded.data(), keychain, *access, created);
    }
    // Before the status check, which may end the process, so that the encoding of a refused write
    // is wiped too.
    wipe(encoded);
    if (status != platform::status::success) fail_status(operation::write, status);
}

}  // namespace tulvane
