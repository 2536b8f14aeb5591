/*
 * Judges the spelling of namespaces and variable names, and ends the process with a token when
 * command arguments break the rules. Both grammars go through one matcher, which takes a length
 * limit and separate tests for the first byte and the later ones. The checking functions build on
 * these yes-or-no tests and return only when everything passed.
 */
#include "base/names.h"

#include <unordered_set>

#include "base/diagnostics.h"

namespace tulvane {

namespace {

bool is_digit(unsigned char c) { return c >= 0x30 && c <= 0x39; }
bool is_letter(unsigned char c) { return (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A); }

// The length is tested on the whole text before any byte is classified.
template <typename First, typename Rest>
bool matches(std::string_view text, std::size_t max_length, First first, Rest rest) {
    if (text.empty() || text.size() > max_length) return false;
    if (!first(static_cast<unsigned char>(text[0]))) return false;
    // Starts at 1 because the first byte has its own, stricter test: "9x" fails as a name, though
    // "x9" passes.
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (!rest(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace

bool is_valid_namespace(const char* text) {
    return text != nullptr && is_valid_namespace(std::string_view(text));
}

bool is_valid_namespace(std::string_view text) {
    return matches(
        text, max_namespace_length, [](unsigned char c) { return is_letter(c) || is_digit(c); },
        [](unsigned char c) {
            return is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_';
        });
}

bool is_valid_name(const char* text) {
    return text != nullptr && is_valid_name(std::string_view(text));
}

bool is_valid_name(std::string_view text) {
    // Compared byte for byte, so "_TULVANE" and "_tulvane_x" do not match the prefix and go on to
    // the grammar.
    if (text.starts_with(reserved_name_prefix)) return false;
    return matches(
        text, max_name_length, [](unsigned char c) { return is_letter(c) || c == '_'; },
        [](unsigned char c) { return is_letter(c) || is_digit(c) || c == '_'; });
}

void check_name_list(std::span<char* const> names) {
    // The names seen so far in a set: a run may ask for thousands.
    std::unordered_set<std::string_view> earlier;
    earlier.reserve(names.size());
    for (const char* name : names) {
        // Must precede the insert, which builds a view from the pointer and so needs it not to be
        // null.
        if (!is_valid_name(name)) fail(Token::name_invalid);
        if (!earlier.insert(name).second) fail(Token::name_duplicate);
    }
}

NamespaceAndNames check_namespace_and_names(std::span<char* const> arguments) {
    // Guards the indexing below; a lone namespace gets this token even when it is itself
    // malformed.
    if (arguments.size() < 2) fail(Token::namespace_or_names_missing);
    check_namespace(arguments[0]);
    check_name_list(arguments.subspan(1));
    return {arguments[0], arguments.subspan(1)};
}

void check_namespace(const char* text) {
    if (!is_valid_namespace(text)) fail(Token::namespace_invalid);
}

}  // namespace tulvane
