#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/platform.h"

namespace tulvane::platform {

namespace {

// The soft core limit the process was started with, kept for the program it
// may become. The one thing the platform remembers: it is written once, at
// the start, before anything secret is read.
std::optional<rlim_t> started_core_limit;

}  // namespace

bool protect_process() noexcept {
    // Not dumpable: no core file whatever the limit, and the user's other
    // processes may neither trace this one nor read its memory.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return false;
    // A tracer can make the call above answer success without its having
    // run: asked again, the kernel must say not dumpable. (A tracer that
    // fakes this answer too owns the process anyway: it was attached before
    // anything here could refuse it.)
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) {
        errno = EPERM;
        return false;
    }
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0) return false;
    started_core_limit = limit.rlim_cur;
    // Only the soft limit: the hard one must stay for the soft one to be
    // given back before an exec.
    limit.rlim_cur = 0;
    return ::setrlimit(RLIMIT_CORE, &limit) == 0;
}

bool restore_core_limit() noexcept {
    if (!started_core_limit) return true;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_CORE, &limit) != 0) return false;
    limit.rlim_cur = std::min(*started_core_limit, limit.rlim_max);
    return ::setrlimit(RLIMIT_CORE, &limit) == 0;
}

}  // namespace tulvane::platform
