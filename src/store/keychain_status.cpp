#include "store/keychain_status.h"

#include <cstring>
#include <string>

#include "base/diagnostics.h"

namespace tulvane {

namespace {

constexpr char unknown_message[message_buffer_size] = "unknown";

}  // namespace

void status_message_text(platform::Status status, char (&buffer)[message_buffer_size]) {
    std::memcpy(buffer, unknown_message, message_buffer_size);
    const char* text = platform::status_message(status);
    if (text == nullptr) return;
    std::size_t length = std::strlen(text);
    if (length >= message_buffer_size) {
        // Too long for the buffer: keep whole characters only.
        length = message_buffer_size - 1;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0u) == 0x80u)
            --length;
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

void fail_status(std::string_view operation, platform::Status status) {
    char message[message_buffer_size];
    status_message_text(status, message);
    std::string fields = "operation_";
    fields += operation;
    fields += " status=" + std::to_string(status) + " message=";
    fields += message;
    fail_line(fields, status == platform::status::user_canceled ? exit_status::no_permission
                                                                : exit_status::unavailable);
}

}  // namespace tulvane
