#include <bsd/readpassphrase.h>

#include "platform/platform.h"

namespace tulvane::platform {

char* read_passphrase(const char* prompt, char* buffer, std::size_t size) noexcept {
    // RPP_REQUIRE_TTY: without a controlling terminal the read fails instead
    // of falling back to standard input. Echo is off by default.
    return ::readpassphrase(prompt, buffer, size, RPP_REQUIRE_TTY);
}

}  // namespace tulvane::platform
