// The login keychain made for a user who has none yet, at the terminal, the
// first time a command would store a value in it.
#pragma once

namespace tulvane {

// Says at the controlling terminal where the new keychain will be, asks
// there for its password twice, and makes it. Ends the process when the
// answers differ, are empty or cannot be read
// (keychain_password=mismatched_or_empty), or when the file cannot be made
// (its keychain status line).
void create_login_keychain(const char* path);

}  // namespace tulvane
