// Reports a failed keychain operation: the status line and 69, or 77 when
// the user refused.
#pragma once

#include <string_view>

#include "platform/platform.h"

namespace tulvane {

namespace operation {
inline constexpr std::string_view open_keychain = "open_keychain";
inline constexpr std::string_view create_keychain = "create_keychain";
inline constexpr std::string_view find = "find";
inline constexpr std::string_view read = "read";
inline constexpr std::string_view create_access = "create_access";
inline constexpr std::string_view write = "write";
inline constexpr std::string_view delete_item = "delete";
}  // namespace operation

inline constexpr std::size_t message_buffer_size = 512;

// Fills buffer with the platform's text for status, "unknown" when it has
// none. The result is always zero-terminated and cut, if it must be, at a
// character boundary.
void status_message_text(platform::Status status, char (&buffer)[message_buffer_size]);

// Writes "tulvane_error=operation_OP status=N message=TEXT" and ends the process.
[[noreturn]] void fail_status(std::string_view operation, platform::Status status);

}  // namespace tulvane
