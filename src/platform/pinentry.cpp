// The desktop session's dialog: the pinentry program, spoken to in Assuan
// through libassuan, for a process that has no controlling terminal.
#include <assuan.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace tulvane::platform {

struct PinentryConversation {
    assuan_context_t context = nullptr;
    // The signal mask before the conversation: SIGPIPE is blocked while it
    // lasts, and the pinentry program starts with the mask it had.
    sigset_t saved_mask;
    // When the program must have answered what was asked last; past it, the
    // program is ended.
    std::chrono::steady_clock::time_point deadline;
};

namespace {

constexpr const char* pinentry_variable = "TULVANE_PINENTRY";
constexpr const char* default_pinentry = "/usr/bin/pinentry";
constexpr std::string_view password_prompt = "Password:";
// The program is told to close a question nobody answers after this long.
// One that has not answered a little later is ended: until it answers, the
// namespace's lock is held.
constexpr std::chrono::seconds dialog_timeout(120);
constexpr std::chrono::seconds answer_time = dialog_timeout + std::chrono::seconds(5);
// How long the program may take to end once its input is closed.
constexpr std::chrono::seconds exit_time(5);
constexpr std::chrono::milliseconds exit_poll(10);
// A command and its argument are one line of at most this many bytes.
constexpr std::size_t longest_line = ASSUAN_LINELENGTH - 2;

// Present in the environment with a value that is not empty.
bool has_value(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// Every block libassuan allocates is wiped when it is freed: its line
// buffers are where the password arrives. A header before the block keeps
// its size.
constexpr std::size_t block_header = alignof(std::max_align_t);

void* wiped_malloc(std::size_t size) {
    auto* block = static_cast<unsigned char*>(std::malloc(block_header + size));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + block_header;
}

std::size_t block_size(void* pointer) {
    std::size_t size;
    std::memcpy(&size, static_cast<unsigned char*>(pointer) - block_header, sizeof size);
    return size;
}

void wiped_free(void* pointer) {
    if (pointer == nullptr) return;
    unsigned char* block = static_cast<unsigned char*>(pointer) - block_header;
    explicit_bzero(block, block_header + block_size(pointer));
    std::free(block);
}

// Always a fresh block, so that the old one is wiped rather than left behind.
void* wiped_realloc(void* pointer, std::size_t size) {
    if (pointer == nullptr) return wiped_malloc(size);
    void* fresh = wiped_malloc(size);
    if (fresh == nullptr) return nullptr;
    std::memcpy(fresh, pointer, std::min(size, block_size(pointer)));
    wiped_free(pointer);
    return fresh;
}

// libassuan takes the hooks by a pointer to non-const; nothing changes them.
assuan_malloc_hooks wiping_hooks = {wiped_malloc, wiped_realloc, wiped_free};

// Nothing of the conversation is logged: its data lines are the password.
int no_log(assuan_context_t, void*, unsigned int, const char*) { return 0; }

void restore_mask_in_child(void* saved_mask, int reserved) {
    if (reserved == 0) pthread_sigmask(SIG_SETMASK, static_cast<sigset_t*>(saved_mask), nullptr);
}

sigset_t pipe_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

// The command with its argument percent-escaped, as Assuan wants line feeds
// and the percent sign. A text too long for the line is cut, at a character
// boundary: a shortened description is better than no dialog.
std::string command_line(std::string_view command, std::string_view text) {
    std::string line(command);
    line += ' ';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '%' || byte < 0x20 || byte == 0x7f) {
            constexpr char hex[] = "0123456789ABCDEF";
            line += '%';
            line += hex[byte >> 4];
            line += hex[byte & 0xf];
        } else {
            line += c;
        }
    }
    if (line.size() <= longest_line) return line;
    std::size_t end = longest_line;
    if (line[end - 1] == '%') {
        end -= 1;
    } else if (line[end - 2] == '%') {
        end -= 2;
    }
    while ((static_cast<unsigned char>(line[end]) & 0xc0) == 0x80)
        --end;
    line.resize(end);
    return line;
}

// The program is our child and is not waited for before the conversation
// is released, so its process id cannot have passed to another process.
void end_program(assuan_context_t context) {
    const pid_t pid = assuan_get_pid(context);
    if (pid > 0) ::kill(pid, SIGKILL);
}

int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// libassuan reads every answer through this: a program silent past the
// deadline is ended, and the read fails as if it had died.
ssize_t read_in_time(assuan_context_t context, assuan_fd_t fd, void* buffer, std::size_t size) {
    const auto& dialog = *static_cast<PinentryConversation*>(assuan_get_pointer(context));
    pollfd readable{fd, POLLIN, 0};
    for (;;) {
        const int left = milliseconds_until(dialog.deadline);
        if (left == 0) {
            end_program(context);
            errno = ETIMEDOUT;
            return -1;
        }
        const int ready = ::poll(&readable, 1, left);
        if (ready > 0) return __assuan_read(context, fd, buffer, size);
        if (ready < 0 && errno != EINTR) return -1;
    }
}

// libassuan waits here for the program at the end of the conversation, after
// closing its input: one that does not end on its own is ended.
pid_t wait_in_time(assuan_context_t context, pid_t pid, int nowait, int* status, int options) {
    if (nowait != 0) return __assuan_waitpid(context, pid, nowait, status, options);
    const auto deadline = std::chrono::steady_clock::now() + exit_time;
    for (;;) {
        const pid_t ended = ::waitpid(pid, status, WNOHANG);
        if (ended != 0) return ended;
        if (std::chrono::steady_clock::now() >= deadline) break;
        const timespec pause{0, std::chrono::nanoseconds(exit_poll).count()};
        ::nanosleep(&pause, nullptr);
    }
    ::kill(pid, SIGKILL);
    pid_t ended;
    while ((ended = ::waitpid(pid, status, 0)) < 0 && errno == EINTR) {
    }
    return ended;
}

// libassuan's own system calls, but for the two above.
assuan_system_hooks timed_hooks = {ASSUAN_SYSTEM_HOOKS_VERSION,
                                   __assuan_usleep,
                                   __assuan_pipe,
                                   __assuan_close,
                                   read_in_time,
                                   __assuan_write,
                                   __assuan_recvmsg,
                                   __assuan_sendmsg,
                                   __assuan_spawn,
                                   wait_in_time,
                                   __assuan_socketpair,
                                   __assuan_socket,
                                   __assuan_connect};

gpg_error_t transact(PinentryConversation& dialog, const char* line,
                     gpg_error_t (*data)(void*, const void*, std::size_t), void* data_argument) {
    dialog.deadline = std::chrono::steady_clock::now() + answer_time;
    return assuan_transact(dialog.context, line, data, data_argument, nullptr, nullptr, nullptr,
                           nullptr);
}

gpg_error_t send(PinentryConversation& dialog, std::string_view command, std::string_view text) {
    const std::string line = command_line(command, text);
    return transact(dialog, line.c_str(), nullptr, nullptr);
}

// What the answer to a question means: success for an answer. A pinentry
// that found neither its display nor a terminal to fall back to asked
// nothing; anything else (cancelled, closed, timed out, the program gone)
// is a refusal.
Status answer_status(gpg_error_t error) {
    if (error == 0) return status::success;
    if (gpg_err_code(error) == GPG_ERR_ENOTTY) return status::interaction_not_allowed;
    return status::user_canceled;
}

// Where the password of a data line goes.
struct Entry {
    char* buffer;
    std::size_t size;
    std::size_t length;
};

gpg_error_t take_entry(void* opaque, const void* data, std::size_t length) {
    Entry& entry = *static_cast<Entry*>(opaque);
    const std::size_t taken = std::min(length, entry.size - 1 - entry.length);
    std::memcpy(entry.buffer + entry.length, data, taken);
    entry.length += taken;
    entry.buffer[entry.length] = '\0';
    // The data is the decoded password in libassuan's own line buffer, which
    // is writable: it is wiped now rather than when the context goes.
    explicit_bzero(const_cast<void*>(data), length);
    return 0;
}

// The locale and terminal the pinentry program should use, as the options
// of its protocol; the display it finds in the environment it inherits.
gpg_error_t send_session_options(PinentryConversation& dialog) {
    std::string options[4];
    if (const char* tty = ::ttyname(STDIN_FILENO)) options[0] = std::string("ttyname=") + tty;
    if (const char* term = std::getenv("TERM")) options[1] = std::string("ttytype=") + term;
    const auto locale = [](const char* category) -> const char* {
        for (const char* name : {"LC_ALL", category, "LANG"}) {
            if (has_value(name)) return std::getenv(name);
        }
        return nullptr;
    };
    if (const char* ctype = locale("LC_CTYPE")) options[2] = std::string("lc-ctype=") + ctype;
    if (const char* messages = locale("LC_MESSAGES")) {
        options[3] = std::string("lc-messages=") + messages;
    }
    for (const std::string& option : options) {
        if (option.empty()) continue;
        if (const gpg_error_t error = send(dialog, "OPTION", option)) return error;
    }
    return 0;
}

}  // namespace

void ClosePinentry::operator()(PinentryConversation* conversation) const noexcept {
    // Ends the program and waits for it, a bounded time for each step.
    conversation->deadline = std::chrono::steady_clock::now() + exit_time;
    if (conversation->context != nullptr) assuan_release(conversation->context);
    // A write to a pinentry that had died left a SIGPIPE pending; it is
    // taken here, unless it was blocked before and so not ours to take.
    if (!sigismember(&conversation->saved_mask, SIGPIPE)) {
        const sigset_t set = pipe_signal();
        const timespec no_wait{};
        while (sigtimedwait(&set, nullptr, &no_wait) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &conversation->saved_mask, nullptr);
    delete conversation;
}

// A relative name would be looked up from wherever the command runs, which
// may be a directory of anyone's: it is not used at all.
std::string pinentry_program() {
    if (!has_value(pinentry_variable)) return default_pinentry;
    const char* chosen = std::getenv(pinentry_variable);
    return chosen[0] == '/' ? chosen : "";
}

namespace {

// Starts the program for a conversation whose every answer and whose end
// are bounded in time.
Status start_pinentry(const std::string& program, Pinentry& out) {
    if (program.empty() || ::access(program.c_str(), X_OK) != 0) {
        return status::interaction_not_allowed;
    }
    Pinentry dialog(new PinentryConversation);
    // A pinentry that dies makes the next write raise SIGPIPE, which must
    // not end this process. It is blocked, not ignored: an ignored signal
    // would stay ignored in the command that run starts.
    const sigset_t set = pipe_signal();
    pthread_sigmask(SIG_BLOCK, &set, &dialog->saved_mask);
    if (assuan_new_ext(&dialog->context, GPG_ERR_SOURCE_DEFAULT, &wiping_hooks, no_log, nullptr) !=
        0) {
        dialog->context = nullptr;
        return status::allocate;
    }
    assuan_set_pointer(dialog->context, dialog.get());
    assuan_ctx_set_system_hooks(dialog->context, &timed_hooks);
    assuan_set_flag(dialog->context, ASSUAN_NO_FIXSIGNALS, 1);
    assuan_set_flag(dialog->context, ASSUAN_NO_LOGGING, 1);
    const char* argv[] = {"pinentry", nullptr};
    assuan_fd_t keep[] = {ASSUAN_INVALID_FD};
    dialog->deadline = std::chrono::steady_clock::now() + answer_time;
    if (assuan_pipe_connect(dialog->context, program.c_str(), argv, keep, restore_mask_in_child,
                            &dialog->saved_mask, 0) != 0) {
        return status::interaction_not_allowed;
    }
    out = std::move(dialog);
    return status::success;
}

}  // namespace

Status open_pinentry(std::string_view title, Pinentry& out) {
    if (!has_value("DISPLAY") && !has_value("WAYLAND_DISPLAY"))
        return status::interaction_not_allowed;
    Pinentry dialog;
    const Status started = start_pinentry(pinentry_program(), dialog);
    if (started != status::success) return started;
    if (send_session_options(*dialog) != 0 || send(*dialog, "SETTITLE", title) != 0) {
        return status::interaction_not_allowed;
    }
    // Not every pinentry knows the command; the deadline stands in for it.
    send(*dialog, "SETTIMEOUT", std::to_string(dialog_timeout.count()));
    out = std::move(dialog);
    return status::success;
}

Status pinentry_password(PinentryConversation& dialog, std::string_view description,
                         std::string_view error, char* buffer, std::size_t size) {
    buffer[0] = '\0';
    if (send(dialog, "SETDESC", description) != 0 ||
        send(dialog, "SETPROMPT", password_prompt) != 0 ||
        (!error.empty() && send(dialog, "SETERROR", error) != 0)) {
        return status::user_canceled;
    }
    Entry entry{buffer, size, 0};
    const gpg_error_t answer = transact(dialog, "GETPIN", take_entry, &entry);
    if (answer != 0) explicit_bzero(buffer, size);
    return answer_status(answer);
}

// The prompt is emptied: GNOME's dialog would head the question with the
// password's.
bool pinentry_confirm(PinentryConversation& dialog, std::string_view description,
                      std::string_view ok, std::string_view cancel) {
    return send(dialog, "SETDESC", description) == 0 && send(dialog, "SETPROMPT", "") == 0 &&
           send(dialog, "SETOK", ok) == 0 && send(dialog, "SETCANCEL", cancel) == 0 &&
           transact(dialog, "CONFIRM", nullptr, nullptr) == 0;
}

namespace {

// The data lines of one answer, as they come.
gpg_error_t take_text(void* opaque, const void* data, std::size_t length) {
    static_cast<std::string*>(opaque)->append(static_cast<const char*>(data), length);
    return 0;
}

}  // namespace

Status pinentry_info(const std::string& program, std::string& version, std::string& flavor) {
    version.clear();
    flavor.clear();
    Pinentry dialog;
    const Status started = start_pinentry(program, dialog);
    if (started != status::success) return started;
    if (transact(*dialog, "GETINFO version", take_text, &version) != 0 ||
        transact(*dialog, "GETINFO flavor", take_text, &flavor) != 0) {
        return status::interaction_not_allowed;
    }
    return status::success;
}

}  // namespace tulvane::platform
