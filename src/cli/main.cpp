#include <new>

#include "cli/diagnostics.h"
#include "cli/entry.h"

int main(int argc, char** argv) {
    // Memory that cannot be had anywhere ends the process with its token,
    // not with an exception escaping main.
    std::set_new_handler([] { tulvane::fail(tulvane::Token::memory_unavailable); });
    return tulvane::entry(argc, argv);
}
