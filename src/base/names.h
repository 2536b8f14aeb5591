// The grammars of namespaces and variable names. Byte-wise, independent of
// the locale: no byte at or above 0x80 is ever accepted.
#pragma once

#include <span>
#include <string_view>

namespace tulvane {

inline constexpr std::size_t max_namespace_length = 160;
inline constexpr std::size_t max_name_length = 128;
// The prefix of the markers' twins, which are valid names themselves: a
// user's variable by such a name would be taken for a marker, so no name
// may begin with it.
inline constexpr std::string_view reserved_name_prefix = "_TULVANE_";

// Absent (nullptr) texts are invalid, and so are names that begin with the
// reserved prefix.
bool is_valid_namespace(const char* text);
bool is_valid_name(const char* text);
// Texts that are not zero-terminated: read from a keychain or an input.
bool is_valid_namespace(std::string_view text);
bool is_valid_name(std::string_view text);

// Checks each name in order, first its grammar (name=invalid), then against
// every earlier name of the list (name=duplicate); the first offending name
// decides.
void check_name_list(std::span<char* const> names);

// namespace=invalid unless the namespace is valid.
void check_namespace(const char* text);

// NAMESPACE NAME..., the arguments of set and unset, checked in their order:
// at least one name (namespace_or_names=missing), the namespace, the names.
struct NamespaceAndNames {
    const char* namespace_name;
    std::span<char* const> names;
};
NamespaceAndNames check_namespace_and_names(std::span<char* const> arguments);

}  // namespace tulvane
