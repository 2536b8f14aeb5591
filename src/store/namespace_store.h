// The road every command takes to a namespace's store: the keychain and the
// account first, then, once the command line has been checked, the lock and
// the read under it.
#pragma once

#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "platform/platform.h"
#include "store/store_item.h"

namespace tulvane {

// The keychain a command works on and the account whose items are its
// stores.
struct StoreKeychain {
    platform::Keychain keychain;
    std::string account;
};

// The path absolute, the keychain opened, the account known: in this order,
// before a command looks at its arguments.
StoreKeychain open_account_keychain(const char* path);

// As open_account_keychain, for the commands that store values: where the
// path is the login keychain's (login_keychain, as the command line said),
// the keychain does not exist yet and there is a terminal to ask at, it is
// made first (create_login_keychain). A keychain named by --keychain is
// never made, nor one without a terminal.
StoreKeychain open_account_keychain_for_storing(const char* path, bool login_keychain);

// A namespace's store, read with its lock held.
struct LockedStore {
    int lock;  // the namespace lock's descriptor; closing it releases the lock
    std::string service;
    std::string label;
    platform::Item item;  // empty when the store does not exist yet
    StoreDictionary dictionary;
};

// What a read does when the namespace has no store yet.
enum class MissingStore {
    refused,  // store=missing
    empty,    // an empty dictionary, for the commands that store values
};

// Takes the namespace's lock, then reads its store: the read the user may be
// asked to allow, told what it is for by purpose. The lock
// is held until release_lock.
LockedStore read_locked_store(StoreKeychain& keychain, const char* namespace_name,
                              MissingStore missing, std::string_view purpose);

// For the commands that only read: the store read under the lock, which is
// held only around the read and released, with the item, before the
// dictionary is returned. The keychain stays open, in no transaction and
// holding no lock of the file's, for the caller to close or to leave to the
// exec. A missing store is store=missing.
StoreDictionary read_store_once(StoreKeychain& keychain, const char* namespace_name,
                                std::string_view purpose);

// Closes the lock's descriptor, which releases the lock; once.
void release_lock(LockedStore& store) noexcept;

// Writes the dictionary back. A store left empty is deleted instead, so that
// the namespace no longer shows; the lock stays held.
void write_locked_store(StoreKeychain& keychain, LockedStore& store);

// The end of every command that stores or removes values: the dictionary
// written back (write_locked_store) and wiped, the success line
// "tulvane=VERB key=NAME" for each name in order, and only then the lock
// released, so that no other writer runs before the lines are out.
template <typename Names>
void finish_write(StoreKeychain& keychain, LockedStore& store, std::string_view verb,
                  const Names& names) {
    write_locked_store(keychain, store);
    wipe(store.dictionary);
    for (const auto& name : names)
        write_success_line(verb, "key", name);
    release_lock(store);
}

}  // namespace tulvane
