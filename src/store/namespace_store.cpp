/*
 * Couples a namespace's keychain item to its lock file. A StoreKeychain is opened first; a read
 * then takes the lock, loads the item and returns both in a LockedStore. A writing command keeps
 * that LockedStore, and with it the lock, through write_locked_store until release_lock, so that
 * no other process taking the lock can write between its read and its own write.
 */
#include "store/namespace_store.h"

#include <unistd.h>

#include "store/keychain_status.h"
#include "store/login_keychain.h"
#include "store/namespace_lock.h"

namespace tulvane {

StoreKeychain open_account_keychain(const char* path) {
    platform::Keychain keychain = open_keychain_or_fail(path);
    return {std::move(keychain), account_name()};
}

StoreKeychain open_account_keychain_for_storing(const char* path, bool login_keychain) {
    // A path that is not absolute skips this block and is refused by open_keychain_or_fail below.
    if (login_keychain && path[0] == '/' && platform::has_controlling_terminal()) {
        platform::Keychain keychain;
        const platform::Status status = platform::open_keychain(path, keychain);
        if (status == platform::status::success) return {std::move(keychain), account_name()};
        // Any other failure is reported as every command reports it.
        if (status == platform::status::no_such_keychain) create_login_keychain(path);
    }
    // Also reached after create_login_keychain, to open the file just made, and after another
    // failure, where the second attempt reports the status.
    return open_account_keychain(path);
}

namespace {

LockedStore read_under_lock(StoreKeychain& keychain, const char* namespace_name,
                            MissingStore missing, LockHolder holder, std::string_view purpose) {
    LockedStore store{-1, store_service(namespace_name), store_label(namespace_name), {}, {}};
    store.lock = acquire_namespace_lock(namespace_name, holder);
    // A writer has recorded itself already; a reader does once it asks.
    const int lock = store.lock;
    std::function<void()> before_asking;
    if (holder == LockHolder::reader) before_asking = [lock] { record_lock_holder(lock); };
    store.dictionary = load_store(*keychain.keychain, store.service, keychain.account, store.item,
                                  missing == MissingStore::empty, purpose, before_asking);
    return store;
}

}  // namespace

LockedStore read_locked_store(StoreKeychain& keychain, const char* namespace_name,
                              MissingStore missing, std::string_view purpose) {
    return read_under_lock(keychain, namespace_name, missing, LockHolder::writer, purpose);
}

StoreDictionary read_store_once(StoreKeychain& keychain, const char* namespace_name,
                                std::string_view purpose) {
    LockedStore store = read_under_lock(keychain, namespace_name, MissingStore::refused,
                                        LockHolder::reader, purpose);
    store.item.reset();
    release_lock(store);
    // A member is not moved implicitly on return: without std::move the values would be copied and
    // the originals released unwiped.
    return std::move(store.dictionary);
}

void release_lock(LockedStore& store) noexcept {
    if (store.lock >= 0) ::close(store.lock);
    // A second call then does nothing, rather than closing a number that another open may have
    // been given since.
    store.lock = -1;
}

void write_locked_store(StoreKeychain& keychain, LockedStore& store) {
    if (!store.dictionary.empty()) {
        write_store(*keychain.keychain, std::move(store.item), store.service, keychain.account,
                    store.label, store.dictionary);
        return;
    }
    // Nothing was stored and nothing is left to store, as when a missing store was read as empty.
    if (!store.item) return;
    const platform::Status status = platform::delete_item(*store.item);
    store.item.reset();
    if (status != platform::status::success) fail_status(operation::delete_item, status);
}

}  // namespace tulvane
