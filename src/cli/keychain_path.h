#pragma once

#include "base/invocation.h"

namespace tulvane {

// Asks the platform's keychain tool for the login keychain's path and returns
// it cleaned of indentation and one pair of quotes; always absolute. Ends the
// process with keychain=login_unavailable (or memory=unavailable) otherwise.
OwnedText login_keychain_path();

}  // namespace tulvane
