#include "store/user_entry.h"

#include <unistd.h>

namespace tulvane {

const struct passwd* real_user_entry() { return ::getpwuid(::getuid()); }

}  // namespace tulvane
