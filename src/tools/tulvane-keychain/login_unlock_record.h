// What pam_tulvane leaves in the user's runtime directory about the unlock
// at login, for doctor to tell: which session it was, whether the login
// keychain was unlocked, and if not, the cause the module logged. No secret
// is ever in it. Shared by the module and the companion, which read and
// write it with the C library alone.
#pragma once

namespace tulvane::login_unlock {

// The file, in the runtime directory beside the runtime key; mode 0600.
inline constexpr const char* file_name = "tulvane-login-unlock";
// Its lines, in this order, each "key=value":
//   session=SERIAL   the session keyring the login opened (decimal)
//   unlocked=yes|no
//   cause=TEXT       what the module logged when it did not unlock
inline constexpr const char* session_key = "session=";
inline constexpr const char* unlocked_key = "unlocked=";
inline constexpr const char* cause_key = "cause=";
// Every cause fits, with its key, in a line of this many bytes.
inline constexpr unsigned long max_line = 512;

}  // namespace tulvane::login_unlock
