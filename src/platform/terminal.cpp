// The controlling terminal: the one place that asks at /dev/tty.
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <iterator>

#include "platform/platform.h"
#include "platform/utf8.h"

namespace tulvane::platform {

namespace {

constexpr const char* terminal_path = "/dev/tty";

// What a signal that comes while echo is off must not leave behind: the
// terminal as the read set it. Each is caught, the terminal given back, and
// the signal sent again, so that it does what it would have done.
constexpr int restoring_signals[] = {SIGALRM, SIGHUP,  SIGINT,  SIGPIPE, SIGQUIT,
                                     SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};

// The one state a signal handler may set; a read runs at a time.
volatile std::sig_atomic_t caught_signal = 0;

void catch_signal(int signal_number) { caught_signal = signal_number; }

bool stops_the_process(int signal_number) {
    return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

bool is_special(const termios& mode, int index, unsigned char byte) {
    return mode.c_cc[index] != _POSIX_VDISABLE && byte == mode.c_cc[index];
}

bool acts_on_terminal(std::uint32_t cp) noexcept {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

bool is_word_byte(unsigned char byte) { return std::isalnum(byte) != 0 || byte == '_'; }

// The entry being typed, edited as the terminal's line editor would: the
// terminal itself is in non-canonical mode, which has no line length limit.
struct Entry {
    char* buffer;
    std::size_t capacity;  // bytes it may hold, without the terminating zero
    std::size_t length = 0;
    std::size_t start = 0;    // what an end of file handed on can no longer be erased
    bool overflowed = false;  // more was typed than it holds: refused whatever follows
    bool literal_next = false;
};

// One character back, a UTF-8 sequence whole where the terminal says its
// input is UTF-8; false when there is none to take back.
bool erase_character(Entry& entry, bool utf8) {
    if (entry.length == entry.start) return false;
    do {
        --entry.length;
    } while (utf8 && entry.length > entry.start &&
             (static_cast<unsigned char>(entry.buffer[entry.length]) & 0xc0) == 0x80);
    return true;
}

// The word erase of the line editor: blanks and punctuation back to a word,
// then the word.
void erase_word(Entry& entry, bool utf8) {
    bool seen_word = false;
    while (entry.length > entry.start) {
        const std::size_t before = entry.length;
        erase_character(entry, utf8);
        const auto first = static_cast<unsigned char>(entry.buffer[entry.length]);
        if (is_word_byte(first)) {
            seen_word = true;
        } else if (seen_word) {
            entry.length = before;
            return;
        }
    }
}

enum class Step { more, line, end_of_input };

// A byte as it comes: the end of the line, or one more of the entry.
Step take_raw_byte(Entry& entry, unsigned char byte) {
    if (byte == '\n' || byte == '\r') return Step::line;
    if (entry.length < entry.capacity) {
        entry.buffer[entry.length++] = static_cast<char>(byte);
    } else {
        entry.overflowed = true;
    }
    return Step::more;
}

Step take_byte(Entry& entry, const termios& mode, unsigned char byte) {
    const bool utf8 = (mode.c_iflag & IUTF8) != 0;
    const bool extended = (mode.c_lflag & IEXTEN) != 0;
    if (byte == '\n' || byte == '\r') return Step::line;
    if (entry.literal_next) {
        entry.literal_next = false;
    } else if (is_special(mode, VERASE, byte)) {
        if (!entry.overflowed) erase_character(entry, utf8);
        return Step::more;
    } else if (extended && is_special(mode, VWERASE, byte)) {
        if (!entry.overflowed) erase_word(entry, utf8);
        return Step::more;
    } else if (is_special(mode, VKILL, byte)) {
        entry.length = entry.start;
        if (entry.start == 0) entry.overflowed = false;
        return Step::more;
    } else if (extended && is_special(mode, VLNEXT, byte)) {
        entry.literal_next = true;
        return Step::more;
    } else if (is_special(mode, VEOF, byte)) {
        // The line editor hands on what was typed; with nothing more typed
        // the reader sees the end of its input, which ends an entry begun.
        if (entry.length == entry.start) {
            return entry.length == 0 && !entry.overflowed ? Step::end_of_input : Step::line;
        }
        entry.start = entry.length;
        return Step::more;
    }
    return take_raw_byte(entry, byte);
}

enum class Outcome { entered, failed, signalled };

sigset_t restoring_set() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal_number : restoring_signals)
        ::sigaddset(&set, signal_number);
    return set;
}

// One prompt and one entry, with the terminal's echo and line editor off and
// given back on every way out. The signals are held back while the terminal
// is changed, and let in only while the read waits, so that none comes
// between a look at caught_signal and the wait.
Outcome read_entry(int fd, const char* prompt, Entry& entry) {
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) return Outcome::failed;
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON);
    hidden.c_cc[VMIN] = 1;
    hidden.c_cc[VTIME] = 0;
    // Input typed ahead of the prompt is dropped, as before a read of the
    // line editor's. From the background this stops the process, as a
    // terminal's reader is stopped, until it is in the foreground again.
    if (::tcsetattr(fd, TCSAFLUSH, &hidden) != 0) {
        return caught_signal != 0 ? Outcome::signalled : Outcome::failed;
    }
    const sigset_t held = restoring_set();
    sigset_t open;
    ::sigprocmask(SIG_BLOCK, &held, &open);
    write_all(fd, prompt);

    // Without the line editor, what it did is done here: its erase, word
    // erase, kill, literal next and end of file, as the terminal sets them.
    // A terminal whose line editor was off already edits nothing.
    const bool editing = (saved.c_lflag & ICANON) != 0;
    Outcome outcome = Outcome::failed;
    char chunk[4096];
    pollfd input{.fd = fd, .events = POLLIN, .revents = 0};
    while (caught_signal == 0) {
        const int ready = ::ppoll(&input, 1, nullptr, &open);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        Step step = Step::more;
        // What follows the end of the line in the chunk was typed ahead of
        // the next prompt, and goes as input typed ahead does.
        for (ssize_t i = 0; i < count && step == Step::more; ++i) {
            const auto byte = static_cast<unsigned char>(chunk[i]);
            step = editing ? take_byte(entry, saved, byte) : take_raw_byte(entry, byte);
        }
        if (step == Step::line) outcome = Outcome::entered;
        if (step != Step::more) break;
    }
    ::explicit_bzero(chunk, sizeof chunk);
    if (caught_signal != 0) outcome = Outcome::signalled;
    // Held back, the signals cannot interrupt this, nor the background's
    // SIGTTOU refuse it.
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    // The line feed that echo would have shown.
    if (outcome == Outcome::entered) write_all(fd, "\n");
    ::sigprocmask(SIG_SETMASK, &open, nullptr);
    return outcome;
}

}  // namespace

char* read_passphrase(const char* prompt, char* buffer, std::size_t size) noexcept {
    if (size == 0) return nullptr;
    // The controlling terminal only: without one the read fails rather than
    // take standard input.
    const int fd = ::open(terminal_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;

    struct sigaction catching {};
    catching.sa_handler = catch_signal;
    ::sigemptyset(&catching.sa_mask);
    // No SA_RESTART: a signal ends the read() it interrupts.
    catching.sa_flags = 0;
    struct sigaction previous[std::size(restoring_signals)];
    Outcome outcome;
    for (;;) {
        caught_signal = 0;
        // A signal the process ignores stays ignored.
        for (std::size_t i = 0; i < std::size(restoring_signals); ++i) {
            ::sigaction(restoring_signals[i], nullptr, &previous[i]);
            if (previous[i].sa_handler != SIG_IGN)
                ::sigaction(restoring_signals[i], &catching, nullptr);
        }
        Entry entry{.buffer = buffer, .capacity = size - 1};
        outcome = read_entry(fd, prompt, entry);
        buffer[entry.length] = '\0';
        for (std::size_t i = 0; i < std::size(restoring_signals); ++i)
            ::sigaction(restoring_signals[i], &previous[i], nullptr);
        if (outcome != Outcome::signalled) break;
        ::explicit_bzero(buffer, size);
        // Sent again with the terminal given back: it ends the process, or
        // stops it, and a process continued is asked again.
        const int signal_number = caught_signal;
        ::kill(::getpid(), signal_number);
        if (!stops_the_process(signal_number)) break;
    }
    ::close(fd);
    if (outcome == Outcome::entered) return buffer;
    ::explicit_bzero(buffer, size);
    return nullptr;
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
