// The desktop session's dialog: the pinentry program, spoken to in Assuan
// through libassuan, for a process that has no controlling terminal.
#include <assuan.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
};

namespace {

constexpr const char* pinentry_variable = "TULVANE_PINENTRY";
constexpr const char* default_pinentry = "/usr/bin/pinentry";
constexpr std::string_view password_prompt = "Password:";
// A command and its argument are one line of at most this many bytes.
constexpr std::size_t longest_line = ASSUAN_LINELENGTH - 2;

bool is_set(const char* name) {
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

gpg_error_t send(PinentryConversation& dialog, std::string_view command, std::string_view text) {
    const std::string line = command_line(command, text);
    return assuan_transact(dialog.context, line.c_str(), nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr);
}

// What the answer to a question means. A pinentry that found neither its
// display nor a terminal to fall back to asked nothing; anything else
// (cancelled, closed, timed out, the program gone) is a refusal.
Status refusal(gpg_error_t error) {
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
            if (is_set(name)) return std::getenv(name);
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
    // Ends the program and waits for it.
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

Status open_pinentry(std::string_view title, Pinentry& out) {
    if (!is_set("DISPLAY") && !is_set("WAYLAND_DISPLAY")) return status::interaction_not_allowed;
    const char* program =
        is_set(pinentry_variable) ? std::getenv(pinentry_variable) : default_pinentry;
    // A bare name would be looked up in the current directory.
    if (program[0] != '/' || ::access(program, X_OK) != 0) {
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
    assuan_set_flag(dialog->context, ASSUAN_NO_FIXSIGNALS, 1);
    assuan_set_flag(dialog->context, ASSUAN_NO_LOGGING, 1);
    const char* argv[] = {"pinentry", nullptr};
    assuan_fd_t keep[] = {ASSUAN_INVALID_FD};
    if (assuan_pipe_connect(dialog->context, program, argv, keep, restore_mask_in_child,
                            &dialog->saved_mask, 0) != 0 ||
        send_session_options(*dialog) != 0 || send(*dialog, "SETTITLE", title) != 0) {
        return status::interaction_not_allowed;
    }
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
    const gpg_error_t answer = assuan_transact(dialog.context, "GETPIN", take_entry, &entry,
                                               nullptr, nullptr, nullptr, nullptr);
    if (answer != 0) explicit_bzero(buffer, size);
    return refusal(answer);
}

// The prompt is emptied: GNOME's dialog would head the question with the
// password's.
bool pinentry_confirm(PinentryConversation& dialog, std::string_view description,
                      std::string_view ok, std::string_view cancel) {
    return send(dialog, "SETDESC", description) == 0 && send(dialog, "SETPROMPT", "") == 0 &&
           send(dialog, "SETOK", ok) == 0 && send(dialog, "SETCANCEL", cancel) == 0 &&
           assuan_transact(dialog.context, "CONFIRM", nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr) == 0;
}

}  // namespace tulvane::platform
