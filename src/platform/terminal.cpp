// The controlling terminal: the one place that asks at /dev/tty.
#include <bsd/readpassphrase.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "platform/platform.h"
#include "platform/utf8.h"

namespace tulvane::platform {

namespace {

constexpr const char* terminal_path = "/dev/tty";

bool acts_on_terminal(std::uint32_t cp) noexcept {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

char* read_passphrase(const char* prompt, char* buffer, std::size_t size) noexcept {
    // RPP_REQUIRE_TTY: without a controlling terminal the read fails instead
    // of falling back to standard input. Echo is off by default.
    return ::readpassphrase(prompt, buffer, size, RPP_REQUIRE_TTY);
}

bool has_controlling_terminal() noexcept {
    const int fd = ::open(terminal_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool write_terminal(std::string_view text) noexcept {
    const int fd = ::open(terminal_path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    write_all(fd, text);
    ::close(fd);
    return true;
}

bool read_terminal_answer(std::string_view prompt, std::string& out) {
    constexpr std::size_t longest_answer = 16;
    const int fd = ::open(terminal_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    write_all(fd, prompt);
    out.clear();
    bool line = false;
    for (;;) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            line = true;
            break;
        }
        // A longer answer is none of the choices; the rest of it is read.
        if (out.size() <= longest_answer) {
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    ::close(fd);
    return line;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t next = i;
        std::uint32_t cp = 0;
        if (next_code_point(text, next, cp)) {
            if (acts_on_terminal(cp)) {
                out += '?';
            } else {
                out.append(text.substr(i, next - i));
            }
            i = next;
            continue;
        }
        // One byte at a time: a broken sequence may hide a valid one in its tail.
        const auto byte = static_cast<unsigned char>(text[i]);
        out += byte >= 0x80 && byte <= 0x9f ? '?' : text[i];
        ++i;
    }
    return out;
}

}  // namespace tulvane::platform
