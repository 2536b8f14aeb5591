#pragma once

#include "base/invocation.h"

namespace tulvane {

// tulvane [--keychain PATH] list [NAMESPACE]: without a namespace, the
// namespaces of the account, from the items' attributes alone; with one, the
// names in its store, which is a read the user is asked to allow. Values are
// never shown. Returns once every line is out; every failure ends the process.
void cmd_list(const Invocation& invocation);

}  // namespace tulvane
