// What tulvane-keychain writes: a keychain status as its failure, and the
// descriptions of items, after the conventions of the platform's keychain tool.
#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <span>

#include "tools/tulvane-keychain/companion.h"

namespace tulvane::companion {

using namespace tulvane::platform;

namespace {

// Tells whether blob_value may show bytes as plain text: each byte must lie from 0x20 to 0x7e. The
// cast keeps bytes above 0x7f from comparing as negative chars, so "é" in UTF-8 counts as
// unprintable. Empty input passes and comes out as a pair of quotes.
bool is_printable(std::string_view bytes) {
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
            return false;
        }
    }
    return true;
}

// A blob as the platform's tool shows it: quoted when printable, otherwise
// in hexadecimal followed by an escaped rendering.
std::string blob_value(std::string_view bytes) {
    if (is_printable(bytes)) return "\"" + std::string(bytes) + "\"";
    std::string hex = "0x";
    std::string escaped;
    // The longest piece is a backslash with three octal digits and the terminator, five bytes in
    // all. The bytes 0x41 0x0A become 0x410A, two spaces, then "A\012".
    char buffer[8];
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        std::snprintf(buffer, sizeof buffer, "%02X", byte);
        hex += buffer;
        if (byte >= 0x20 && byte <= 0x7e) {
            escaped += c;
        } else {
            std::snprintf(buffer, sizeof buffer, "\\%03o", byte);
            escaped += buffer;
        }
    }
    return hex + "  \"" + escaped + "\"";
}

// Formats in UTC, so the output does not depend on the local time zone: 86400 gives
// "19700102000000Z". The buffer starts empty, so a time that gmtime_r cannot represent prints as
// empty quotes.
std::string time_value(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char buffer[32] = "";
    if (::gmtime_r(&t, &utc) != nullptr)
        std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%SZ", &utc);
    return "\"" + std::string(buffer) + "\"";
}

std::string hex_value(std::span<const std::uint8_t> bytes) {
    // sodium_bin2hex also writes a terminating NUL, hence the extra byte that pop_back drops
    // afterwards: 32 bytes need 65 characters and yield 64.
    std::string hex(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    hex.pop_back();
    return hex;
}

}  // namespace

// The number is printed beside the text, so a status without a message can still be told apart:
// "unknown (5)".
int fail_status(std::string_view operation, Status status) {
    const char* message = status_message(status);
    return fail_with(operation, std::string(message != nullptr ? message : "unknown") + " (" +
                                    std::to_string(status) + ")");
}

std::string describe_access(const ItemRecord& record) {
    std::string text = "access: " + blob_value(record.access_descriptor) + "\n";
    // The count is printed even when the list is empty, so an item that trusts no application
    // shows "(0)".
    text +=
        "    trusted applications (" + std::to_string(record.trusted_applications.size()) + "):\n";
    for (const TrustedApplication& application : record.trusted_applications) {
        text += "        " + blob_value(application.path) +
                " sha256=" + hex_value(application.digest) + "\n";
    }
    return text;
}

std::string describe(const std::string& keychain, const ItemRecord& record) {
    std::string text = "keychain: \"" + printable(keychain) + "\"\n";
    text += "class: \"" + four_char_text(record.item_class) + "\"\n";
    text += "attributes:\n";
    text += "    \"svce\"<blob>=" + blob_value(record.service) + "\n";
    text += "    \"acct\"<blob>=" + blob_value(record.account) + "\n";
    text += "    \"labl\"<blob>=" + blob_value(record.label) + "\n";
    text += "    \"cdat\"<timedate>=" + time_value(record.created) + "\n";
    text += "    \"mdat\"<timedate>=" + time_value(record.modified) + "\n";
    return text;
}

}  // namespace tulvane::companion
