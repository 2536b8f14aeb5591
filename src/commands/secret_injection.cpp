#include "commands/secret_injection.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/diagnostics.h"
#include "platform/platform.h"
#include "store/namespace_store.h"

namespace tulvane {

namespace {

void export_value(const char* name, const std::string& value) {
    char* copy = static_cast<char*>(std::calloc(1, value.size() + 1));
    if (copy == nullptr) fail(Token::memory_unavailable);
    std::memcpy(copy, value.data(), value.size());
    const bool exported = ::setenv(name, copy, 1) == 0;
    // The environment keeps a copy of its own.
    ::explicit_bzero(copy, value.size() + 1);
    std::free(copy);
    if (!exported) fail(Token::environment_set_failed);
}

}  // namespace

void inject_secrets(const RunRequest& request, const char* keychain_path) {
    StoreKeychain keychain = open_account_keychain(keychain_path);
    StoreDictionary dictionary = read_store_once(keychain, request.namespace_name);

    for (const char* name : request.names) {
        const auto entry = dictionary.find(name);
        if (entry == dictionary.end() || !is_storable_value(entry->second)) {
            fail_key_missing_or_invalid(name);
        }
        export_value(name, entry->second);
    }
    wipe(dictionary);
}

}  // namespace tulvane
