// The real user's entry in the user database. The environment (USER,
// LOGNAME, HOME) is never consulted.
#pragma once

#include <pwd.h>

#include <string_view>

namespace tulvane {

// getpwuid(getuid()), or nullptr when there is no entry.
const struct passwd* real_user_entry();

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace tulvane
