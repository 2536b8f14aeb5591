// libFuzzer target for the .env reader of import: the whole input, with its
// references and escapes. Every input ends in one of two ways: assignments
// of valid, distinct names to storable values, or one bad line among the
// input's lines and no assignment. A comment line added at the end changes
// neither.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/names.h"
#include "commands/env_file.h"
#include "store/store_item.h"

namespace {

using tulvane::EnvInput;

void check(const EnvInput& read, std::string_view input) {
    if (read.fault) {
        const auto lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n'));
        if (!read.assignments.empty() || read.fault->line_number == 0 ||
            read.fault->line_number > lines + 1) {
            __builtin_trap();
        }
        return;
    }
    std::set<std::string_view> names;
    for (const auto& [name, value] : read.assignments) {
        if (!tulvane::is_valid_name(name) || !names.insert(name).second) __builtin_trap();
        if (value.size() > tulvane::max_value_length ||
            value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
            __builtin_trap();
        }
    }
}

bool same(const EnvInput& a, const EnvInput& b) {
    if (a.fault.has_value() != b.fault.has_value()) return false;
    if (a.fault)
        return a.fault->line_number == b.fault->line_number && a.fault->fault == b.fault->fault;
    return a.assignments == b.assignments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const EnvInput read = tulvane::read_env_input(input);
    check(read, input);
    const std::string longer = input + "\n# the end\n";
    if (!same(read, tulvane::read_env_input(longer))) __builtin_trap();
    return 0;
}
