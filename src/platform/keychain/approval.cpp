// The approval of a read: the keychain's password, then, for an application
// the item does not trust, whether to allow the read once or always. Asked
// at the controlling terminal, or without one in the desktop's dialog.
#include <cstring>

#include "platform/keychain/internal.h"

namespace tulvane::platform {

namespace {

constexpr std::size_t password_buffer_size = max_password_length + 1;
// Answers to the once-or-always question that are neither.
constexpr int answer_attempts = 3;

std::string base_name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string application_name(const std::string& executable) {
    return executable.empty() ? "An application" : base_name(executable);
}

// The trust is the application's, whatever it reads for: the question
// says so after a purpose that names one command.
std::string allowance_question(const std::string& executable, const StoredItem& stored) {
    return "Allow this read once, or always allow " + printable(executable) + " to read \"" +
           printable(stored.label) + "\", for any command?";
}

// A read that fails once the terminal was there (hang-up, end of input)
// refuses, like an empty answer.
Status ask_at_terminal(const std::string& prompt, char* buffer) {
    return read_passphrase(prompt.c_str(), buffer, password_buffer_size) != nullptr
               ? status::success
               : status::user_canceled;
}

// Only the dialog's explicit "Always allow" trusts the application. Its
// other button, closing it, a timeout, any other answer or a pinentry gone
// allow this read only: the password has already allowed it.
Allowance ask_allowance(PinentryConversation& dialog, const std::string& executable,
                        const StoredItem& stored) {
    const std::string question = "Always allow " + printable(executable) + " to read \"" +
                                 printable(stored.label) + "\" without asking, for any command?";
    return pinentry_confirm(dialog, question, "_Always allow", "_Only this time")
               ? Allowance::always
               : Allowance::once;
}

// Asks whether to allow this read once or to trust the application with the
// item; end of input refuses.
Status ask_allowance(const std::string& executable, const StoredItem& stored,
                     Allowance& allowance) {
    const std::string choices = "[once/always] (empty for once): ";
    const std::string first_prompt = allowance_question(executable, stored) + " " + choices;
    const std::string retry_prompt = "Answer once or always. " + choices;
    std::string given;
    for (int attempt = 0; attempt < answer_attempts; ++attempt) {
        const std::string& prompt = attempt == 0 ? first_prompt : retry_prompt;
        if (!read_terminal_answer(prompt, given)) return status::user_canceled;
        if (given.empty() || given == "once" || given == "o") {
            allowance = Allowance::once;
            return status::success;
        }
        if (given == "always" || given == "a") {
            allowance = Allowance::always;
            return status::success;
        }
    }
    return status::user_canceled;
}

}  // namespace

// Asks for the password and opens the secret key with the answer. An
// application the item does not trust is then asked whether to allow the
// read once or always; a trusted one only unlocks the keychain. Without a
// controlling terminal the dialog asks, if the desktop has one.
Status approve_read(const KeychainFile& file, const StoredItem& stored,
                    const std::string& executable, std::string_view purpose,
                    const TrustCheck& trusted, SecretBytes& secret_key, Allowance& allowance) {
    allowance = Allowance::once;
    Pinentry dialog;
    if (!has_controlling_terminal()) {
        const Status opened = open_pinentry(printable(application_name(executable)), dialog);
        if (opened != status::success) return opened;
    }
    std::string question = printable(application_name(executable)) + " wants to read \"" +
                           printable(stored.label) + "\" from the keychain " +
                           printable(file.path) + ".";
    if (!purpose.empty()) question += "\n" + printable(purpose);
    const std::string password_line =
        "Password for keychain \"" + printable(base_name(file.path)) + "\" (empty to deny): ";
    const std::string first_prompt = question + "\n" + password_line;
    const std::string retry_prompt = std::string(password_not_correct) + "\n" + password_line;
    const std::string description =
        question + "\n\nPassword for keychain \"" + printable(base_name(file.path)) + "\".";

    SecretBytes password = secret_bytes(password_buffer_size);
    if (!password) return status::allocate;
    char* buffer = reinterpret_cast<char*>(password.get());
    for (int attempt = 0; attempt < password_attempts; ++attempt) {
        const Status asked =
            dialog
                ? pinentry_password(*dialog, description, attempt == 0 ? "" : password_not_correct,
                                    buffer, password_buffer_size)
                : ask_at_terminal(attempt == 0 ? first_prompt : retry_prompt, buffer);
        if (asked != status::success) return asked;
        if (buffer[0] == '\0') return status::user_canceled;
        const Status result = unwrap_secret_key(file, buffer, std::strlen(buffer), secret_key);
        sodium_memzero(buffer, password_buffer_size);
        if (result == status::auth_failed) continue;
        if (result != status::success) return result;
        password.reset();
        // Without a path there is nothing to trust; the read is allowed once.
        if (executable.empty() || trusted(secret_key.get())) return status::success;
        if (dialog) {
            allowance = ask_allowance(*dialog, executable, stored);
            return status::success;
        }
        const Status chosen = ask_allowance(executable, stored, allowance);
        if (chosen != status::success) secret_key.reset();
        return chosen;
    }
    return status::auth_failed;
}

}  // namespace tulvane::platform
