#pragma once

#include "base/invocation.h"

namespace tulvane {

// tulvane [--keychain PATH] unset NAMESPACE NAME...: removes the named
// values from the namespace's store, and the store itself with its last
// value. Returns once every name is reported; every failure ends the process.
void cmd_unset(const Invocation& invocation);

}  // namespace tulvane
