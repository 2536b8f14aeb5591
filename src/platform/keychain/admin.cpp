// Administration of keychain files beyond the platform's face: making a
// keychain, listing and deleting items, reading with a password in hand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/keychain/internal.h"
#include "platform/keychain/keyring.h"

namespace tulvane::platform {

namespace {

Status initialize_keychain(sqlite3* db, std::span<const char> password, KdfPreset preset) {
    NewKeyMaterial key{};
    const Status result = make_key_material(password, preset, key);
    if (result != status::success) return result;
    return write_transaction(db, [&] {
        Status written = exec(db, sql::set_application_id);
        if (written == status::success) written = migrate(db, 0);
        if (written != status::success) return written;
        return run_statement(db, sql::insert_key_material, [&](sqlite3_stmt* s) {
            bind_bytes(s, 1, key.public_key.data(), key.public_key.size());
            sqlite3_bind_int64(s, 2, key.kdf.algorithm);
            sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(key.kdf.opslimit));
            sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(key.kdf.memlimit));
            bind_bytes(s, 5, key.kdf.salt.data(), key.kdf.salt.size());
            bind_bytes(s, 6, key.wrap_nonce.data(), key.wrap_nonce.size());
            bind_bytes(s, 7, key.wrapped_secret_key.data(), key.wrapped_secret_key.size());
            sqlite3_bind_int64(s, 8, now());
        });
    });
}

Status read_trusted_applications(sqlite3* db, sqlite3_int64 item_id,
                                 std::vector<TrustedApplication>& out) {
    return read_rows(
        db, sql::select_trusted_applications,
        [&](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, item_id); },
        [&](sqlite3_stmt* s) {
            TrustedApplication application{};
            application.path = column_bytes(s, 0);
            if (!column_array(s, 1, application.digest)) return status::invalid_keychain;
            out.push_back(std::move(application));
            return status::success;
        });
}

// One row of select_item_records, with its trusted applications.
Status read_record(sqlite3* db, sqlite3_stmt* s, std::vector<ItemRecord>& out) {
    ItemRecord record{};
    const sqlite3_int64 item_class = sqlite3_column_int64(s, 1);
    if (item_class < 0 || item_class > UINT32_MAX) return status::invalid_keychain;
    record.item_class = static_cast<ItemClass>(item_class);
    record.service = column_bytes(s, 2);
    record.account = column_bytes(s, 3);
    record.label = column_bytes(s, 4);
    record.access_descriptor = column_bytes(s, 5);
    record.created = sqlite3_column_int64(s, 6);
    record.modified = sqlite3_column_int64(s, 7);
    const Status result =
        read_trusted_applications(db, sqlite3_column_int64(s, 0), record.trusted_applications);
    if (result != status::success) return result;
    out.push_back(std::move(record));
    return status::success;
}

// A keychain's key pair while its password changes.
struct KeyPair {
    PublicKey public_key;
    SecretBytes secret_key;
};

// Each item's data, opened with the old secret key, sealed to the new public
// key. An item that does not open stays as it is: it opens under neither.
Status reseal_items(sqlite3* db, const KeyPair& old_keys, const KeyPair& new_keys) {
    struct Sealed {
        sqlite3_int64 id;
        ItemObject item;
        std::string data;
    };
    // Read whole before the first update: a table changed under a running
    // read is SQLite's undefined behaviour.
    std::vector<Sealed> items;
    Status result = read_rows(db, sql::select_sealed_items, no_parameters, [&](sqlite3_stmt* s) {
        const sqlite3_int64 item_class = sqlite3_column_int64(s, 1);
        if (item_class < 0 || item_class > UINT32_MAX) return status::invalid_keychain;
        items.push_back(
            {sqlite3_column_int64(s, 0),
             {nullptr, static_cast<ItemClass>(item_class), column_bytes(s, 2), column_bytes(s, 3)},
             column_bytes(s, 4)});
        return status::success;
    });
    // unseal takes the public key from the file it is given.
    KeychainFile old_file{};
    old_file.public_key = old_keys.public_key;
    for (const Sealed& sealed : items) {
        if (result != status::success) break;
        std::uint32_t length = 0;
        void* data = nullptr;
        result =
            unseal(old_file, sealed.item, sealed.data, old_keys.secret_key.get(), length, data);
        // Only data that does not open is left; any other failure (memory)
        // would leave data that opens sealed to a key no password gives.
        if (result == status::decode) {
            result = status::success;
            continue;
        }
        if (result != status::success) break;
        const SecretBytes plain(static_cast<unsigned char*>(data));
        std::string resealed;
        result = seal_to(new_keys.public_key, sealed.item.item_class, sealed.item.service,
                         sealed.item.account, length, plain.get(), resealed);
        if (result != status::success) break;
        result = run_statement(db, sql::update_sealed_data, [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, sealed.id);
            bind_bytes(s, 2, resealed);
        });
    }
    return result;
}

// The MAC of each row of trust and each setting that checks under the old
// secret key, made again under the new one; a row that does not check stays
// as it is, and counts for nothing under either.
Status remac_rows(sqlite3* db, const KeyPair& old_keys, const KeyPair& new_keys) {
    struct Trusted {
        sqlite3_int64 item_id;
        std::string path;
        RowMac mac;
    };
    std::vector<Trusted> trusted;
    Status result =
        read_rows(db, sql::select_all_trusted_applications, no_parameters, [&](sqlite3_stmt* s) {
            application::Digest digest{};
            RowMac stored{};
            const sqlite3_int64 item_class = sqlite3_column_int64(s, 4);
            if (!column_array(s, 2, digest) || !column_array(s, 3, stored) || item_class < 0 ||
                item_class > UINT32_MAX) {
                return status::success;
            }
            const auto row_mac = [&](const unsigned char* secret_key) {
                return trusted_application_mac(secret_key, static_cast<ItemClass>(item_class),
                                               column_bytes(s, 5), column_bytes(s, 6),
                                               column_bytes(s, 1), digest);
            };
            if (row_mac_matches(row_mac(old_keys.secret_key.get()), stored)) {
                trusted.push_back({sqlite3_column_int64(s, 0), column_bytes(s, 1),
                                   row_mac(new_keys.secret_key.get())});
            }
            return status::success;
        });
    for (const Trusted& row : trusted) {
        if (result != status::success) break;
        result = run_statement(db, sql::update_trusted_application_mac, [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, row.item_id);
            bind_bytes(s, 2, row.path);
            bind_bytes(s, 3, row.mac.data(), row.mac.size());
        });
    }
    struct Setting {
        std::string name;
        RowMac mac;
    };
    std::vector<Setting> settings;
    if (result == status::success) {
        result = read_rows(db, sql::select_settings, no_parameters, [&](sqlite3_stmt* s) {
            RowMac stored{};
            const std::string name = column_text(s, 0);
            const sqlite3_int64 value = sqlite3_column_int64(s, 1);
            if (sqlite3_column_type(s, 1) == SQLITE_INTEGER && column_array(s, 2, stored) &&
                row_mac_matches(setting_mac(old_keys.secret_key.get(), name, value), stored)) {
                settings.push_back({name, setting_mac(new_keys.secret_key.get(), name, value)});
            }
            return status::success;
        });
    }
    for (const Setting& setting : settings) {
        if (result != status::success) break;
        result = run_statement(db, sql::update_setting_mac, [&](sqlite3_stmt* s) {
            sqlite3_bind_text(s, 1, setting.name.data(), static_cast<int>(setting.name.size()),
                              SQLITE_STATIC);
            bind_bytes(s, 2, setting.mac.data(), setting.mac.size());
        });
    }
    return result;
}

Status move_rows(sqlite3* db, const KeyPair& old_keys, const KeyPair& new_keys) {
    const Status result = reseal_items(db, old_keys, new_keys);
    return result == status::success ? remac_rows(db, old_keys, new_keys) : result;
}

}  // namespace

std::optional<KdfPreset> kdf_preset_named(std::string_view name) noexcept {
    if (name == "interactive") return KdfPreset::interactive;
    if (name == "moderate") return KdfPreset::moderate;
    if (name == "sensitive") return KdfPreset::sensitive;
    return std::nullopt;
}

Status create_keychain(const char* path, std::span<const char> password, KdfPreset preset) {
    return guarded([&] {
        if (sodium_init() < 0) return status::internal_component;
        if (password.size() > max_password_length) return status::internal_component;
        // Refused where it could not be opened after.
        std::string resolved;
        const Status place = check_place(path, resolved);
        if (place != status::success) return place;
        const int fd =
            ::open(resolved.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            // Anything at the path, a dangling link too, is another keychain.
            return errno == EEXIST || errno == ELOOP ? status::duplicate_keychain
                                                     : errno_status(errno);
        }
        // The umask may have taken more than the group and other bits.
        const bool private_file = ::fchmod(fd, 0600) == 0;
        ::close(fd);
        Status result = private_file ? status::success : status::io;
        if (result == status::success) {
            Database db;
            result = open_database(resolved.c_str(), db);
            if (result == status::success) result = initialize_keychain(db.get(), password, preset);
        }
        if (result != status::success) ::unlink(resolved.c_str());
        return result;
    });
}

const std::string& keychain_path(const KeychainObject& keychain) noexcept {
    return keychain.file->path;
}

Status find_items(KeychainObject& keychain, ItemClass item_class,
                  std::optional<std::string_view> service, std::optional<std::string_view> account,
                  std::vector<ItemRecord>& out) {
    return guarded([&] {
        sqlite3* db = keychain.file->db.get();
        // One read transaction for the items and their trusted applications.
        return read_transaction(db, [&] {
            return read_rows(
                db, sql::select_item_records,
                [&](sqlite3_stmt* s) {
                    sqlite3_bind_int64(s, 1, item_class);
                    if (service) bind_bytes(s, 2, *service);
                    if (account) bind_bytes(s, 3, *account);
                },
                [&](sqlite3_stmt* s) { return read_record(db, s, out); });
        });
    });
}

Status item_record(ItemObject& item, ItemRecord& out) {
    std::vector<ItemRecord> records;
    KeychainObject keychain{item.file};
    const Status result =
        find_items(keychain, item.item_class, item.service, item.account, records);
    if (result != status::success) return result;
    if (records.empty()) return status::item_not_found;
    out = std::move(records.front());
    return status::success;
}

Status delete_item(ItemObject& item) {
    return guarded([&] {
        sqlite3* db = item.file->db.get();
        return write_transaction(db, [&] {
            return run_statement(
                db, sql::delete_item,
                [&](sqlite3_stmt* s) {
                    bind_identity(s, item.item_class, item.service, item.account);
                },
                Changes::required);
        });
    });
}

Status remove_trusted_application(ItemObject& item, std::string_view path) {
    return guarded([&] {
        sqlite3* db = item.file->db.get();
        return write_transaction(db, [&] {
            return run_statement(
                db, sql::delete_trusted_application,
                [&](sqlite3_stmt* s) {
                    bind_identity(s, item.item_class, item.service, item.account);
                    bind_bytes(s, 4, path);
                },
                Changes::required);
        });
    });
}

Status copy_content_with_password(ItemObject& item, std::span<const char> password,
                                  std::uint32_t& length, void*& data) {
    return guarded([&] {
        StoredItem stored;
        Status result = load_item(item, {}, stored);
        if (result != status::success) return result;
        SecretBytes secret_key;
        result = unwrap_secret_key(*item.file, password.data(), password.size(), secret_key);
        if (result != status::success) return result;
        return unseal(*item.file, item, stored.sealed, secret_key.get(), length, data);
    });
}

Status change_keychain_password(KeychainObject& keychain, std::span<const char> old_password,
                                std::span<const char> new_password) {
    return guarded([&] {
        if (new_password.size() > max_password_length) return status::internal_component;
        KeychainFile& file = *keychain.file;
        KeyPair old_keys{file.public_key, {}};
        Status result =
            unwrap_secret_key(file, old_password.data(), old_password.size(), old_keys.secret_key);
        if (result != status::success) return result;
        // A new key pair, so that the secret key a copy of the file gives
        // with the old password opens nothing stored from now on. The same
        // cost of derivation as before.
        KeyPair new_keys{{}, secret_bytes(crypto_box_SECRETKEYBYTES)};
        if (!new_keys.secret_key) return status::allocate;
        if (crypto_box_keypair(new_keys.public_key.data(), new_keys.secret_key.get()) != 0) {
            return status::internal_component;
        }
        KdfParameters kdf = file.kdf;
        WrapNonce nonce{};
        WrappedKey wrapped{};
        result = wrap_secret_key(new_keys.secret_key.get(), new_keys.public_key, new_password, kdf,
                                 nonce, wrapped);
        if (result != status::success) return result;
        SecretBytes unlocked;
        const bool was_unlocked = cached_secret_key(file, unlocked);
        const std::string old_description = key_description(file);
        // One transaction for the key material and every row under it: a
        // kill at any write leaves the old password opening all of them, or
        // the new one.
        sqlite3* db = file.db.get();
        result = write_transaction(db, [&] {
            const Status written = run_statement(
                db, sql::update_key_material,
                [&](sqlite3_stmt* s) {
                    bind_bytes(s, 1, new_keys.public_key.data(), new_keys.public_key.size());
                    bind_bytes(s, 2, kdf.salt.data(), kdf.salt.size());
                    bind_bytes(s, 3, nonce.data(), nonce.size());
                    bind_bytes(s, 4, wrapped.data(), wrapped.size());
                    bind_bytes(s, 5, file.public_key.data(), file.public_key.size());
                    bind_bytes(s, 6, file.kdf.salt.data(), file.kdf.salt.size());
                    bind_bytes(s, 7, file.wrap_nonce.data(), file.wrap_nonce.size());
                    bind_bytes(s, 8, file.wrapped_secret_key.data(),
                               file.wrapped_secret_key.size());
                },
                Changes::required);
            return written == status::success ? move_rows(db, old_keys, new_keys) : written;
        });
        // The key material changed since it was read: another change of the
        // password came first, and the old one no longer opens the keychain.
        if (result == status::item_not_found) return status::auth_failed;
        if (result != status::success) return result;
        file.public_key = new_keys.public_key;
        file.kdf = kdf;
        file.wrap_nonce = nonce;
        file.wrapped_secret_key = wrapped;
        // The unlocked state is kept under a description made from the salt,
        // and holds the secret key: the new one takes the old one's place.
        if (was_unlocked) {
            move_unlocked_state(file, unlocked.get(), new_keys.secret_key.get(), old_description);
        } else {
            keyring::remove(old_description);
        }
        return status::success;
    });
}

Status delete_keychain(KeychainObject& keychain) {
    return guarded([&] {
        KeychainFile& file = *keychain.file;
        keyring::remove(key_description(file));
        // Removed while holding the write lock, so that no write of another
        // process is halfway through; a rollback journal left by a crash
        // goes too, since it would be played into a new file at the path.
        sqlite3* db = file.db.get();
        Status result = begin_write(db);
        if (result != status::success) return result;
        result = ::unlink(file.resolved_path.c_str()) == 0 ? status::success : errno_status(errno);
        if (result == status::success) {
            const std::string journal = file.resolved_path + "-journal";
            ::unlink(journal.c_str());
        }
        exec(db, sql::roll_back);
        return result;
    });
}

SessionKeyring session_keyring(std::string& name, int& error) noexcept {
    bool user_session = false;
    if (!keyring::session_keyring_name(name, user_session, error)) {
        return SessionKeyring::unavailable;
    }
    return user_session ? SessionKeyring::user_default : SessionKeyring::login;
}

}  // namespace tulvane::platform
