#include "commands/unset_command.h"

#include <span>

#include "base/diagnostics.h"
#include "base/names.h"
#include "commands/read_purpose.h"
#include "store/namespace_store.h"

namespace tulvane {

void cmd_unset(const Invocation& invocation) {
    StoreKeychain keychain = open_account_keychain(invocation.keychain_path);

    const auto [namespace_name, names] = check_namespace_and_names(command_arguments(invocation));

    LockedStore store = read_locked_store(keychain, namespace_name, MissingStore::refused,
                                          change_purpose("remove", names));
    // Every name must be there before any is removed: nothing is written
    // for a command line that cannot be carried out whole.
    for (const char* name : names) {
        if (!store.dictionary.contains(name)) fail_key_missing_or_invalid(name);
    }
    for (const char* name : names) {
        wipe(store.dictionary[name]);
        store.dictionary.erase(name);
    }
    finish_write(keychain, store, "removed", names);
}

}  // namespace tulvane
