#include "store/user_entry.h"

#include <unistd.h>

namespace tulvane {

// Asked of the user database once a process: the account and the lock
// directory come from the same entry, and a second lookup would read the
// database's configuration and files again. Nothing else here asks the
// database, so the entry's storage is not overwritten.
const struct passwd* real_user_entry() {
    static const struct passwd* const entry = ::getpwuid(::getuid());
    return entry;
}

}  // namespace tulvane
