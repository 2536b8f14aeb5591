#pragma once

#include "base/invocation.h"

namespace tulvane {

// tulvane [--keychain PATH] set NAMESPACE NAME...: asks for each value twice
// at the terminal and stores them in the namespace. Returns only after every
// value has been stored; every failure ends the process.
void cmd_set(const Invocation& invocation);

}  // namespace tulvane
