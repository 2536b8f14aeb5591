#include "commands/import_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/diagnostics.h"
#include "cli/names.h"
#include "commands/env_file.h"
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
        const std::size_t larger = capacity == 0 ? first_input_capacity : capacity * 2;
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

void read_standard_input(InputBuffer& input) {
    for (;;) {
        if (input.size == input.capacity) input.grow();
        const ssize_t count =
            ::read(STDIN_FILENO, input.data + input.size, input.capacity - input.size);
        if (count == 0) return;
        if (count < 0) {
            if (errno == EINTR) continue;
            input.wipe();
            fail(Token::input_unreadable);
        }
        input.size += static_cast<std::size_t>(count);
    }
}

bool is_storable(std::string_view value) {
    return value.size() <= max_value_length && value.find('\0') == std::string_view::npos &&
           value.find('\r') == std::string_view::npos;
}

using Assignments = std::vector<std::pair<std::string, std::string>>;

std::optional<InputFault> fault_of(const EnvLine& line, const std::set<std::string_view>& seen) {
    if (line.kind == EnvLineKind::malformed) return InputFault::syntax_invalid;
    if (!is_valid_name(line.name)) return InputFault::name_invalid;
    if (seen.contains(line.name)) return InputFault::name_duplicate;
    if (!is_storable(line.value)) return InputFault::value_invalid;
    return std::nullopt;
}

// The assignments of the input, in input order. A bad line wipes the input
// and the values taken so far before it ends the process.
Assignments parse_input(InputBuffer& input) {
    Assignments assignments;
    std::set<std::string_view> seen;
    std::string_view rest(input.data, input.size);
    for (std::size_t line_number = 1; !rest.empty(); ++line_number) {
        const std::size_t end = rest.find('\n');
        const EnvLine line = parse_env_line(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.kind == EnvLineKind::skipped) continue;

        if (const std::optional<InputFault> fault = fault_of(line, seen)) {
            for (auto& [name, value] : assignments)
                ::explicit_bzero(value.data(), value.size());
            input.wipe();
            fail_input_line(line_number, *fault);
        }
        seen.insert(line.name);
        assignments.emplace_back(line.name, line.value);
    }
    return assignments;
}

}  // namespace

void cmd_import(const Invocation& invocation) {
    StoreKeychain keychain = open_account_keychain_for_storing(invocation);

    const std::span<char* const> arguments = command_arguments(invocation);
    if (arguments.empty()) fail(Token::namespace_missing);
    if (arguments.size() > 1) fail(Token::arguments_too_many);
    const char* namespace_name = arguments[0];
    check_namespace(namespace_name);
    // Values typed at a terminal would echo; set is the command for a person.
    if (::isatty(STDIN_FILENO) == 1) fail(Token::input_terminal);

    Assignments assignments;
    {
        InputBuffer input;
        read_standard_input(input);
        assignments = parse_input(input);
    }
    if (assignments.empty()) fail(Token::input_no_values);

    LockedStore store = read_locked_store(keychain, namespace_name, true);
    for (auto& [name, value] : assignments) {
        std::string& slot = store.dictionary[name];
        wipe(slot);
        slot.swap(value);
    }
    write_locked_store(keychain, store);
    wipe(store.dictionary);

    for (const auto& [name, value] : assignments)
        write_success_line("stored", "key", name);
    ::close(store.lock);
}

}  // namespace tulvane
