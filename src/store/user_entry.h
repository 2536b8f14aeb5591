// The real user's entry in the user database. The environment (USER,
// LOGNAME, HOME) is never consulted.
#pragma once

#include <pwd.h>

namespace tulvane {

// getpwuid(getuid()), asked once a process, or nullptr when there is no
// entry.
const struct passwd* real_user_entry();

}  // namespace tulvane
