#include "commands/import_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "base/names.h"
#include "commands/env_file.h"
#include "commands/read_purpose.h"
#include "store/namespace_store.h"

namespace tulvane {

namespace {

constexpr std::size_t first_input_capacity = 64 * 1024;

// Standard input, read whole into memory that is wiped before it is freed,
// also when it grows.
struct InputBuffer {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;

    InputBuffer() = default;
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;
    ~InputBuffer() { wipe(); }

    void wipe() noexcept {
        if (data == nullptr) return;
        ::explicit_bzero(data, capacity);
        std::free(data);
        data = nullptr;
        size = capacity = 0;
    }

    void grow() {
        const std::size_t larger =
            capacity == 0 ? first_input_capacity : std::min(capacity * 2, max_env_input_length);
        char* moved = larger > capacity ? static_cast<char*>(std::malloc(larger)) : nullptr;
        if (moved == nullptr) {
            wipe();
            fail(Token::memory_unavailable);
        }
        if (size > 0) std::memcpy(moved, data, size);
        const std::size_t kept = size;
        wipe();
        data = moved;
        size = kept;
        capacity = larger;
    }
};

// Never holds more than the bound: a full buffer is refused as soon as one
// more byte can be read.
void read_standard_input(InputBuffer& input) {
    for (;;) {
        if (input.size == input.capacity && input.capacity < max_env_input_length) input.grow();
        char probe = 0;
        const bool full = input.size == input.capacity;
        char* const into = full ? &probe : input.data + input.size;
        const ssize_t count = ::read(STDIN_FILENO, into, full ? 1 : input.capacity - input.size);
        if (count == 0) return;
        if (count < 0 && errno == EINTR) continue;
        ::explicit_bzero(&probe, 1);
        if (count < 0 || full) {
            input.wipe();
            fail(count < 0 ? Token::input_unreadable : Token::input_too_large);
        }
        input.size += static_cast<std::size_t>(count);
    }
}

// The assignments of the input, in input order. A bad line wipes the input
// before it ends the process; the reader has wiped the values.
EnvAssignments parse_input(InputBuffer& input) {
    EnvInput read = read_env_input(std::string_view(input.data, input.size));
    input.wipe();
    if (read.fault) fail_input_line(read.fault->line_number, read.fault->fault);
    if (read.too_large) fail(Token::input_too_large);
    return std::move(read.assignments);
}

}  // namespace

void cmd_import(const Invocation& invocation) {
    StoreKeychain keychain =
        open_account_keychain_for_storing(invocation.keychain_path, invocation.login_keychain);

    const std::span<char* const> arguments = command_arguments(invocation);
    if (arguments.empty()) fail(Token::namespace_missing);
    if (arguments.size() > 1) fail(Token::arguments_too_many);
    const char* namespace_name = arguments[0];
    check_namespace(namespace_name);
    // Values typed at a terminal would echo; set is the command for a person.
    if (::isatty(STDIN_FILENO) == 1) fail(Token::input_terminal);

    EnvAssignments assignments;
    {
        InputBuffer input;
        read_standard_input(input);
        assignments = parse_input(input);
    }
    if (assignments.empty()) fail(Token::input_no_values);

    std::vector<std::string_view> names;
    for (const auto& [name, value] : assignments)
        names.push_back(name);
    LockedStore store = read_locked_store(keychain, namespace_name, MissingStore::empty,
                                          change_purpose("store", names));
    for (auto& [name, value] : assignments) {
        std::string& slot = store.dictionary[name];
        wipe(slot);
        slot.swap(value);
    }
    finish_write(keychain, store, "stored", names);
}

}  // namespace tulvane
