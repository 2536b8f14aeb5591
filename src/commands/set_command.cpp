#include "commands/set_command.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "base/diagnostics.h"
#include "base/names.h"
#include "commands/read_purpose.h"
#include "platform/platform.h"
#include "store/namespace_store.h"

namespace tulvane {

namespace {

// Two bytes beyond the longest value let an over-long entry be seen
// and leave room for the terminating zero.
constexpr std::size_t entry_buffer_size = max_value_length + 2;
constexpr std::size_t prompt_buffer_size = 256;

// Asks for the value twice at the controlling terminal and puts it in place
// of value, whose old bytes are wiped. Ends the process when the entry is
// refused: no terminal, a failed read, a mismatch, or a value too long (for
// a command's environment too) or not a single line.
void prompt_value(const char* name, std::string& value) {
    char* entry = static_cast<char*>(std::calloc(1, entry_buffer_size));
    char* confirmation = static_cast<char*>(std::calloc(1, entry_buffer_size));
    if (entry == nullptr || confirmation == nullptr) fail(Token::memory_unavailable);

    char prompt[prompt_buffer_size];
    char confirm_prompt[prompt_buffer_size];
    std::snprintf(prompt, sizeof prompt, "%s: ", name);
    std::snprintf(confirm_prompt, sizeof confirm_prompt, "Confirm %s: ", name);

    bool accepted = false;
    // A failed first read is not confirmed.
    if (platform::read_passphrase(prompt, entry, entry_buffer_size) != nullptr &&
        platform::read_passphrase(confirm_prompt, confirmation, entry_buffer_size) != nullptr) {
        const std::size_t length = std::strlen(entry);
        accepted = std::strlen(confirmation) == length &&
                   std::memcmp(entry, confirmation, length) == 0 &&
                   is_storable_entry(name, std::string_view(entry, length));
        if (accepted) {
            wipe(value);
            value.assign(entry, length);
        }
    }

    ::explicit_bzero(entry, entry_buffer_size);
    ::explicit_bzero(confirmation, entry_buffer_size);
    std::free(entry);
    std::free(confirmation);
    if (!accepted) fail(Token::value_mismatched_or_not_scalar);
}

}  // namespace

void cmd_set(const Invocation& invocation) {
    StoreKeychain keychain =
        open_account_keychain_for_storing(invocation.keychain_path, invocation.login_keychain);

    // The keychain and the account come first: a wrong command line is
    // reported only once they are known to be usable.
    const auto [namespace_name, names] = check_namespace_and_names(command_arguments(invocation));

    LockedStore store = read_locked_store(keychain, namespace_name, MissingStore::empty,
                                          change_purpose("store", names));
    // Every value is entered before anything is written.
    for (const char* name : names)
        prompt_value(name, store.dictionary[name]);
    finish_write(keychain, store, "stored", names);
}

}  // namespace tulvane
