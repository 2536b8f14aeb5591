#include "commands/secret_injection.h"

#include "base/diagnostics.h"
#include "commands/read_purpose.h"
#include "platform/platform.h"
#include "store/namespace_store.h"

namespace tulvane {

StoreKeychain inject_secrets(const RunRequest& request, const char* keychain_path,
                             CommandEnvironment& environment) {
    StoreKeychain keychain = open_account_keychain(keychain_path);
    StoreDictionary dictionary = read_store_once(keychain, request.namespace_name,
                                                 run_purpose(request.command, request.names));

    for (const char* name : request.names) {
        const auto entry = dictionary.find(name);
        if (entry == dictionary.end() || !is_storable_value(entry->second)) {
            wipe_made(environment);
            wipe(dictionary);
            fail_key_missing_or_invalid(name);
        }
        // The entry the command gets is the value's one copy outside the
        // store, which is wiped below; a copy that cannot be made is memory
        // that is not there, as for any copy of a value.
        set_value(environment, name, entry->second, Token::memory_unavailable);
    }
    wipe(dictionary);
    return keychain;
}

}  // namespace tulvane
