#include <new>

#include "base/diagnostics.h"
#include "cli/entry.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    if (!tulvane::platform::protect_process())
        tulvane::fail(tulvane::Token::process_protection_failed);
    // Memory that cannot be had anywhere ends the process with its token,
    // not with an exception escaping main.
    std::set_new_handler([] { tulvane::fail(tulvane::Token::memory_unavailable); });
    return tulvane::entry(argc, argv);
}
