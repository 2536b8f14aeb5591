#include "commands/secret_injection.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/diagnostics.h"
#include "platform/platform.h"
#include "store/namespace_lock.h"
#include "store/store_item.h"

namespace tulvane {

namespace {

// A value goes into the environment only as one line without zero bytes.
bool is_exportable(const std::string& value) {
    return value.size() <= max_value_length && value.find('\0') == std::string::npos &&
           value.find('\n') == std::string::npos && value.find('\r') == std::string::npos;
}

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
    platform::Keychain keychain = open_store_keychain(keychain_path);
    const std::string account = account_name();
    const std::string service = store_service(request.namespace_name);
    const int lock = acquire_namespace_lock(request.namespace_name);

    platform::Item item;
    StoreDictionary dictionary = load_store(*keychain, service, account, item, false);
    // The lock is held only around the read.
    item.reset();
    keychain.reset();
    ::close(lock);

    for (const char* name : request.names) {
        const auto entry = dictionary.find(name);
        if (entry == dictionary.end() || !is_exportable(entry->second)) {
            fail_key_missing_or_invalid(name);
        }
        export_value(name, entry->second);
    }
    wipe(dictionary);
}

}  // namespace tulvane
