// What tulvane-keychain reads: the keychain argument, passwords and item
// data. Secrets are read into wiped memory only.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tools/tulvane-keychain/companion.h"

namespace tulvane::companion {

using namespace tulvane::platform;

namespace {

constexpr std::size_t password_buffer_size = max_password_length + 1;

// One line of standard input without its line feed, and without the
// carriage return before it that a file written on Windows has and no
// terminal gives; false when there is no complete line or it is longer than
// a password may be. The buffer holds max_password_length + 1 bytes: room
// for that carriage return after the longest password.
bool read_password_line(char* buffer, std::size_t& length) {
    length = 0;
    for (;;) {
        char c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0 || c == '\n') break;
        if (length == max_password_length + 1) return false;
        buffer[length++] = c;
    }
    if (length > 0 && buffer[length - 1] == '\r') buffer[--length] = '\0';
    return length <= max_password_length;
}

}  // namespace

bool names_login_keychain(int argc) noexcept { return optind >= argc; }

std::optional<std::string> keychain_argument(int argc, char** argv) {
    if (names_login_keychain(argc)) return login_keychain_from_environment();
    const std::string path = argv[optind];
    if (path.empty()) return std::nullopt;
    if (path[0] == '/') return path;
    char directory[4096];
    if (::getcwd(directory, sizeof directory) == nullptr) return std::nullopt;
    return std::string(directory) + "/" + path;
}

int open_keychain_argument(int argc, char** argv, std::string_view operation, Keychain& out,
                           std::string* path) {
    const std::optional<std::string> given = keychain_argument(argc, argv);
    if (!given) return fail_with(operation, "no keychain path");
    const Status result = open_keychain(given->c_str(), out);
    if (result != status::success) return fail_status(operation, result);
    if (path != nullptr) *path = *given;
    return 0;
}

int password_stdin_options(int argc, char** argv, std::string_view operation,
                           std::string_view synopsis, bool& from_stdin) {
    static const option long_options[] = {password_stdin_option, {nullptr, 0, nullptr, 0}};
    from_stdin = false;
    int c;
    while ((c = ::getopt_long(argc, argv, "+", long_options, nullptr)) != -1) {
        if (c != password_stdin_flag) return usage_error(operation, synopsis);
        from_stdin = true;
    }
    if (argc - optind > 1) return usage_error(operation, synopsis);
    return 0;
}

int read_password(std::string_view operation, bool from_stdin, const char* prompt,
                  const char* confirm_prompt, SecretBytes& out, std::size_t& length) {
    const bool confirm = confirm_prompt != nullptr && !from_stdin;
    out = secret_bytes(password_buffer_size);
    SecretBytes confirmed = confirm ? secret_bytes(password_buffer_size) : SecretBytes();
    if (!out || (confirm && !confirmed)) return fail_status(operation, status::allocate);
    length = 0;
    if (from_stdin) {
        if (!read_password_line(chars(out), length)) {
            return fail_with(operation, "cannot read the password from standard input");
        }
        return 0;
    }
    // Without a terminal, a password asked once is asked in the desktop's
    // dialog, if there is one.
    if (!confirm && !has_controlling_terminal()) {
        Pinentry dialog;
        Status result = open_pinentry(program, dialog);
        if (result == status::success) {
            result = pinentry_password(*dialog, prompt, "", chars(out), password_buffer_size);
        }
        if (result != status::success) return fail_status(operation, result);
        length = std::strlen(chars(out));
        return 0;
    }
    if (read_passphrase(prompt, chars(out), password_buffer_size) == nullptr ||
        (confirm &&
         read_passphrase(confirm_prompt, chars(confirmed), password_buffer_size) == nullptr)) {
        return fail_status(operation, status::interaction_not_allowed);
    }
    length = std::strlen(chars(out));
    if (confirm && std::strcmp(chars(out), chars(confirmed)) != 0) {
        return fail_with(operation, "the passwords do not match");
    }
    return 0;
}

// Grown by copying into a fresh wiped block, so that no stale copy is left
// behind.
bool read_all_input(SecretBytes& out, std::size_t& length) {
    std::size_t capacity = 4096;
    out = secret_bytes(capacity);
    length = 0;
    if (!out) return false;
    for (;;) {
        if (length == capacity) {
            if (capacity > UINT32_MAX / 2) return false;
            SecretBytes bigger = secret_bytes(capacity * 2);
            if (!bigger) return false;
            std::memcpy(bigger.get(), out.get(), length);
            out = std::move(bigger);
            capacity *= 2;
        }
        const ssize_t n = ::read(STDIN_FILENO, out.get() + length, capacity - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        length += static_cast<std::size_t>(n);
    }
}

}  // namespace tulvane::companion
