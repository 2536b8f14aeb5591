// The keychain operations of the platform's face: opening a keychain,
// finding, reading, changing and creating its items, and making a new one.
#include <cerrno>
#include <cstring>

#include "platform/keychain/internal.h"

namespace tulvane::platform {

void release(KeychainObject* keychain) noexcept { delete keychain; }
void release(ItemObject* item) noexcept { delete item; }
void release(AccessObject* access) noexcept { delete access; }

// The row and the digest it trusts at the executable's path, in one read
// transaction, so that both are the same item's, and the key material with
// them: a new password since the file was opened sealed the row to a new
// key pair.
Status load_item(const ItemObject& item, const std::string& executable, StoredItem& out) {
    sqlite3* db = item.file->db.get();
    return read_transaction(db, [&] {
        const Status current = reread_key_material(*item.file);
        if (current != status::success) return current;
        return read_row(
            db, sql::select_item_for_read,
            [&](sqlite3_stmt* s) {
                bind_identity(s, item.item_class, item.service, item.account);
                bind_bytes(s, 4, executable);
            },
            [&](sqlite3_stmt* s) {
                out.label = column_bytes(s, 0);
                out.sealed = column_bytes(s, 1);
                application::Digest digest{};
                RowMac mac{};
                if (!executable.empty() && column_array(s, 2, digest)) out.trusted_digest = digest;
                if (!executable.empty() && column_array(s, 3, mac)) out.trusted_mac = mac;
                return status::success;
            },
            status::item_not_found);
    });
}

namespace {

// Trusts the application with the item from now on: a row for its path
// replaces the one of an earlier file at that path.
Status trust_application(const ItemObject& item, const std::string& path,
                         const application::Digest& digest, const unsigned char* secret_key) {
    sqlite3* db = item.file->db.get();
    const RowMac mac = trusted_application_mac(secret_key, item.item_class, item.service,
                                               item.account, path, digest);
    return write_transaction(db, [&] {
        // The password answered may have been changed since, and the key
        // pair with it: a MAC under the old secret key would count for nothing.
        const Status current = reread_key_material(*item.file);
        if (current != status::success) return current;
        if (!is_key_pair(secret_key, item.file->public_key)) return status::auth_failed;
        return run_statement(
            db, sql::replace_trusted_application_of_item,
            [&](sqlite3_stmt* s) {
                bind_identity(s, item.item_class, item.service, item.account);
                bind_bytes(s, 4, path);
                bind_bytes(s, 5, digest.data(), digest.size());
                bind_bytes(s, 6, mac.data(), mac.size());
            },
            Changes::required);
    });
}

bool runs_trusted(const StoredItem& stored) noexcept {
    if (!stored.trusted_digest) return false;
    application::Digest digest{};
    return application::executable_digest(digest) &&
           sodium_memcmp(digest.data(), stored.trusted_digest->data(), digest.size()) == 0;
}

// A row of trust counts only with the MAC that the secret key gives it: one
// written by anyone else, or moved from another item or path, does not.
bool trust_row_checks(const ItemObject& item, const StoredItem& stored,
                      const std::string& executable, const unsigned char* secret_key) {
    return stored.trusted_digest &&
           row_mac_matches(
               trusted_application_mac(secret_key, item.item_class, item.service, item.account,
                                       executable, *stored.trusted_digest),
               stored.trusted_mac);
}

// Sealed inside the write transaction, to the public key the file has then:
// a change of the password in another process since this one opened the
// file has made a new key pair, and data sealed to the old public key would
// open with no password of the file's.
Status sealed_to_current_key(KeychainFile& file, ItemClass item_class, std::string_view service,
                             std::string_view account, std::uint32_t length, const void* data,
                             std::string& out) {
    const Status current = reread_key_material(file);
    if (current != status::success) return current;
    return seal(file, item_class, service, account, length, data, out);
}

struct Attributes {
    std::optional<std::string_view> service;
    std::optional<std::string_view> account;
    std::optional<std::string_view> label;
};

Status parse_attributes(std::span<const Attribute> attributes, Attributes& out) noexcept {
    for (const Attribute& attribute : attributes) {
        if (attribute.length > 0 && attribute.data == nullptr) return status::internal_component;
        const std::string_view bytes(static_cast<const char*>(attribute.data), attribute.length);
        switch (attribute.tag) {
            case service_attribute:
                out.service = bytes;
                break;
            case account_attribute:
                out.account = bytes;
                break;
            case label_attribute:
                out.label = bytes;
                break;
            default:
                // Only the attributes of a generic password that this file
                // keeps are accepted; anything else would be silently lost.
                return status::internal_component;
        }
    }
    return status::success;
}

}  // namespace

const char* status_message(Status code) noexcept {
    switch (code) {
        case status::success:
            return "No error.";
        case status::io:
            return "I/O error.";
        case status::path_too_long:
            static_assert(max_keychain_path_length == 504, "the message below names the bound");
            return "The keychain's path is too long: at most 504 bytes, with its directories "
                   "resolved.";
        case status::unsafe_permissions:
            return "The keychain file must be yours and writable only by you (chmod 600 FILE), "
                   "in directories that no one else can write (chmod go-w DIRECTORY; instead "
                   "of a shared directory such as /tmp, a directory only you can write).";
        case status::write_permissions:
            return "Write permissions error.";
        case status::allocate:
            return "Failed to allocate memory.";
        case status::user_canceled:
            return "User canceled the operation.";
        case status::internal_component:
            return "An internal component failed.";
        case status::auth_failed:
            return "The user name or passphrase you entered is not correct.";
        case status::no_such_keychain:
            return "The specified keychain could not be found.";
        case status::invalid_keychain:
            return "The specified keychain is not a valid keychain file.";
        case status::duplicate_keychain:
            return "A keychain with the same name already exists.";
        case status::duplicate_item:
            return "The specified item already exists in the keychain.";
        case status::item_not_found:
            return "The specified item could not be found in the keychain.";
        case status::interaction_not_allowed:
            return "User interaction is not allowed.";
        case status::decode:
            return "Unable to decode the provided data.";
        default:
            return nullptr;
    }
}

Status open_keychain(const char* path, Keychain& out) {
    return guarded([&] {
        if (path == nullptr || path[0] == '\0') return status::no_such_keychain;
        if (sodium_init() < 0) return status::internal_component;
        auto file = std::make_shared<KeychainFile>();
        const Status result = open_keychain_file(path, *file);
        if (result != status::success) return result;
        out.reset(new KeychainObject{std::move(file)});
        return status::success;
    });
}

Status create_keychain(const char* path, std::span<const char> password) {
    return guarded([&] {
        if (path == nullptr || path[0] != '/') return status::no_such_keychain;
        const std::string_view file(path);
        const std::size_t slash = file.find_last_of('/');
        if (slash > 0 && !create_directories(std::string(file.substr(0, slash)), 0700)) {
            return errno_status(errno);
        }
        return create_keychain(path, password, default_kdf_preset);
    });
}

Status find_generic_password(KeychainObject& keychain, std::string_view service,
                             std::string_view account, Item& out) {
    return guarded([&] {
        // Found by reading the row a read of its content needs: the item is
        // looked up once.
        auto item = std::make_unique<ItemObject>(ItemObject{
            keychain.file, generic_password_class, std::string(service), std::string(account),
            std::make_shared<StoredItem>(), application::executable_path()});
        const Status result = load_item(*item, item->found_for, *item->found);
        if (result != status::success) return result;
        out.reset(item.release());
        return status::success;
    });
}

Status copy_content(ItemObject& item, std::string_view purpose, std::uint32_t& length, void*& data,
                    const std::function<void()>& before_asking) {
    return guarded([&] {
        const KeychainFile& file = *item.file;
        // The row is read, and its statement ended, before the prompt: no
        // lock is held while the user thinks. The search's row is taken once,
        // with the path its trust was read for.
        StoredItem stored;
        std::string executable;
        Status result = status::success;
        if (item.found) {
            stored = std::move(*item.found);
            executable = std::move(item.found_for);
            item.found.reset();
        } else {
            executable = application::executable_path();
            result = load_item(item, executable, stored);
        }
        if (result != status::success) return result;
        const bool runs = runs_trusted(stored);
        const auto trusted = [&](const unsigned char* secret_key) {
            return runs && trust_row_checks(item, stored, executable, secret_key);
        };
        SecretBytes secret_key;
        if (runs && cached_secret_key(file, secret_key) && trusted(secret_key.get())) {
            return unseal(file, item, stored.sealed, secret_key.get(), length, data);
        }
        secret_key.reset();
        if (before_asking) before_asking();
        Allowance allowance = Allowance::once;
        result = approve_read(file, stored, executable, purpose, trusted, secret_key, allowance);
        if (result != status::success) return result;
        result = unseal(file, item, stored.sealed, secret_key.get(), length, data);
        if (result != status::success) return result;

        // The trust is recorded from the file that runs now: the digest is
        // taken again, after the user's answer.
        application::Digest digest{};
        if (allowance == Allowance::always) {
            result = application::executable_digest(digest)
                         ? trust_application(item, executable, digest, secret_key.get())
                         : status::io;
        }
        UnlockOutcome outcome{};
        int keyring_error = 0;
        if (result == status::success) {
            result = keep_unlocked(file, secret_key.get(), outcome, keyring_error);
        }
        // The user asked for more than a read: what could not be kept fails
        // the read instead of being forgotten without a word.
        if (result != status::success) {
            free_content(data);
            data = nullptr;
            length = 0;
        }
        return result;
    });
}

void free_content(void* data) noexcept { SecretFree{}(data); }

Status modify_attributes_and_data(ItemObject& item, std::span<const Attribute> attributes,
                                  std::uint32_t length, const void* data) {
    return guarded([&] {
        if (length > 0 && data == nullptr) return status::internal_component;
        Attributes changed;
        Status result = parse_attributes(attributes, changed);
        if (result != status::success) return result;
        const std::string_view service = changed.service.value_or(item.service);
        const std::string_view account = changed.account.value_or(item.account);
        sqlite3* db = item.file->db.get();
        result = write_transaction(db, [&] {
            std::string sealed;
            const Status sealing = sealed_to_current_key(*item.file, item.item_class, service,
                                                         account, length, data, sealed);
            if (sealing != status::success) return sealing;
            return run_statement(
                db, sql::update_item,
                [&](sqlite3_stmt* s) {
                    bind_identity(s, item.item_class, item.service, item.account);
                    bind_bytes(s, 4, service);
                    bind_bytes(s, 5, account);
                    if (changed.label) bind_bytes(s, 6, *changed.label);
                    bind_bytes(s, 7, sealed);
                    sqlite3_bind_int64(s, 8, now());
                },
                Changes::required);
        });
        if (result == status::success) {
            item.service = service;
            item.account = account;
        }
        return result;
    });
}

Status create_access(std::string_view descriptor,
                     std::span<const TrustedApplication> trusted_applications, Access& out) {
    return guarded([&] {
        for (const TrustedApplication& application : trusted_applications) {
            if (application.path.empty() || application.path[0] != '/') {
                return status::internal_component;
            }
        }
        out.reset(new AccessObject{std::string(descriptor),
                                   std::vector<TrustedApplication>(trusted_applications.begin(),
                                                                   trusted_applications.end())});
        return status::success;
    });
}

Status create_item_from_content(ItemClass item_class, std::span<const Attribute> attributes,
                                std::uint32_t length, const void* data, KeychainObject& keychain,
                                AccessObject& access, Item& out) {
    return guarded([&] {
        if (length > 0 && data == nullptr) return status::internal_component;
        Attributes given;
        Status result = parse_attributes(attributes, given);
        if (result != status::success) return result;
        const std::string_view service = given.service.value_or("");
        const std::string_view account = given.account.value_or("");
        const std::string_view label = given.label.value_or(service);
        sqlite3* db = keychain.file->db.get();
        result = write_transaction(db, [&] {
            std::string sealed;
            Status written = sealed_to_current_key(*keychain.file, item_class, service, account,
                                                   length, data, sealed);
            if (written != status::success) return written;
            // Trust is written with its MAC, so only while the key is at hand.
            SecretBytes secret_key;
            if (!access.trusted_applications.empty() &&
                !cached_secret_key(*keychain.file, secret_key)) {
                return status::interaction_not_allowed;
            }
            written = run_statement(db, sql::insert_item, [&](sqlite3_stmt* s) {
                bind_identity(s, item_class, service, account);
                bind_bytes(s, 4, label);
                bind_bytes(s, 5, access.descriptor);
                bind_bytes(s, 6, sealed);
                sqlite3_bind_int64(s, 7, now());
            });
            const sqlite3_int64 item_id = sqlite3_last_insert_rowid(db);
            for (const TrustedApplication& application : access.trusted_applications) {
                if (written != status::success) break;
                const RowMac mac =
                    trusted_application_mac(secret_key.get(), item_class, service, account,
                                            application.path, application.digest);
                written = run_statement(db, sql::replace_trusted_application, [&](sqlite3_stmt* s) {
                    sqlite3_bind_int64(s, 1, item_id);
                    bind_bytes(s, 2, application.path);
                    bind_bytes(s, 3, application.digest.data(), application.digest.size());
                    bind_bytes(s, 4, mac.data(), mac.size());
                });
            }
            return written;
        });
        if (result != status::success) return result;
        out.reset(
            new ItemObject{keychain.file, item_class, std::string(service), std::string(account)});
        return status::success;
    });
}

}  // namespace tulvane::platform
