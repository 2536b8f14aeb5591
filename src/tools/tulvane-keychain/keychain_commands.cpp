// The subcommands of tulvane-keychain that work on keychains: making,
// unlocking, locking and setting them, and the login keychain's path. Each
// parses its own options, names its keychain last, and reports its own
// failures.
#include <getopt.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "tools/tulvane-keychain/companion.h"

namespace tulvane::companion {

using namespace tulvane::platform;

namespace {

constexpr std::string_view unlock_prompt = "password to unlock ";
constexpr std::string_view old_password_prompt = "old password of ";
constexpr const char* changed_password_prompt = "new password: ";
constexpr const char* retype_changed_password_prompt = "retype new password: ";
constexpr std::string_view delete_question = "delete the keychain ";
constexpr mode_t private_directory_mode = 0700;

// A question about a keychain, with its path escaped: the one place that
// puts a path into a prompt.
std::string keychain_prompt(std::string_view question, const std::string& path,
                            std::string_view end = ": ") {
    return std::string(question) + printable(path) + std::string(end);
}

// The line a command that changed a keychain ends with, as show-keychain-info
// writes its one line: "Keychain "PATH" WHAT".
int report_done(const std::string& path, std::string_view what) {
    write_all(STDOUT_FILENO, "Keychain \"" + printable(path) + "\" " + std::string(what) + "\n");
    return 0;
}

// The one question for the password that unlocks a keychain; a retry says
// first that the last answer was wrong.
std::string unlock_prompt_for(const std::string& path, bool retry = false) {
    const std::string prompt = keychain_prompt(unlock_prompt, path);
    return retry ? std::string(password_not_correct) + "\n" + prompt : prompt;
}

// Seconds as decimal digits only: no sign, no spaces, no other base.
std::optional<std::uint32_t> parse_seconds(const char* text) {
    if (text[0] == '\0' || std::strlen(text) > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

int cmd_login_keychain(int argc, char** argv) {
    if (argc != 1) return usage_error(argv[0], synopsis_of(argv[0]));
    return answer_login_keychain();
}

int cmd_create_keychain(int argc, char** argv) {
    const std::string_view operation = argv[0];
    const std::string_view synopsis = synopsis_of(operation);
    static const option long_options[] = {
        password_stdin_option, {"kdf", required_argument, nullptr, 'k'}, {nullptr, 0, nullptr, 0}};
    bool password_stdin = false;
    KdfPreset preset = default_kdf_preset;
    int c;
    while ((c = ::getopt_long(argc, argv, "+", long_options, nullptr)) != -1) {
        if (c == password_stdin_flag) {
            password_stdin = true;
        } else if (c == 'k' && kdf_preset_named(optarg)) {
            preset = *kdf_preset_named(optarg);
        } else {
            return usage_error(operation, synopsis);
        }
    }
    if (argc - optind > 1) return usage_error(operation, synopsis);
    const std::optional<std::string> path = keychain_argument(argc, argv);
    if (!path) return fail_with(operation, "no keychain path");
    struct stat existing {};
    if (::lstat(path->c_str(), &existing) == 0) {
        return fail_status(operation, status::duplicate_keychain);
    }

    SecretBytes password;
    std::size_t length = 0;
    if (const int failed = read_password(operation, password_stdin, new_keychain_password_prompt,
                                         retype_keychain_password_prompt, password, length)) {
        return failed;
    }
    if (length == 0) return fail_with(operation, "an empty password is refused");

    const std::size_t slash = path->find_last_of('/');
    if (slash > 0 && !create_directories(path->substr(0, slash), private_directory_mode)) {
        return fail_with(operation,
                         std::string("cannot create the directory: ") + std::strerror(errno));
    }
    const Status result = create_keychain(path->c_str(), {chars(password), length}, preset);
    password.reset();
    if (result != status::success) return fail_status(operation, result);
    return report_done(*path, "created");
}

int cmd_unlock_keychain(int argc, char** argv) {
    const std::string_view operation = argv[0];
    const std::string_view synopsis = synopsis_of(operation);
    static const option long_options[] = {password_stdin_option, {nullptr, 0, nullptr, 0}};
    bool password_stdin = false;
    // This unlock's own timeout, in place of the keychain's: what the login
    // module's timeout= option asks for its session.
    std::optional<std::uint32_t> timeout;
    int c;
    while ((c = ::getopt_long(argc, argv, "+t:", long_options, nullptr)) != -1) {
        if (c == password_stdin_flag) {
            password_stdin = true;
        } else if (c == 't') {
            timeout = parse_seconds(optarg);
            if (!timeout) return fail_with(operation, "-t needs seconds, from 0 to 4294967295");
        } else {
            return usage_error(operation, synopsis);
        }
    }
    if (argc - optind > 1) return usage_error(operation, synopsis);
    // Opened first: a missing keychain is reported before a password is asked.
    Keychain keychain;
    std::string path;
    if (const int failed = open_keychain_argument(argc, argv, operation, keychain, &path)) {
        return failed;
    }
    // At the terminal as many tries as a read gives; a password from
    // standard input has one.
    const int attempts = password_stdin ? 1 : password_attempts;
    UnlockOutcome outcome{};
    int keyring_error = 0;
    Status result = status::auth_failed;
    for (int attempt = 0; attempt < attempts && result == status::auth_failed; ++attempt) {
        SecretBytes password;
        std::size_t length = 0;
        const std::string asked = unlock_prompt_for(path, attempt > 0);
        if (const int failed = read_password(operation, password_stdin, asked.c_str(), nullptr,
                                             password, length)) {
            return failed;
        }
        if (length == 0) return fail_status(operation, status::user_canceled);
        result =
            unlock_keychain(*keychain, {chars(password), length}, outcome, keyring_error, timeout);
    }
    if (result != status::success) return fail_status(operation, result);
    switch (outcome) {
        case UnlockOutcome::kept:
            break;
        case UnlockOutcome::timeout_zero:
            warn(operation, "the timeout is 0: the keychain stays locked");
            break;
        // The password was right but nothing was kept: a script that
        // unlocks before its reads must be able to tell.
        case UnlockOutcome::keyring_unavailable:
            return fail_with(operation, std::string("the kernel keeps no keys here (") +
                                            std::strerror(keyring_error) +
                                            "): the keychain stays locked");
        case UnlockOutcome::no_runtime_key:
            return fail_with(operation,
                             "no private runtime directory (XDG_RUNTIME_DIR, or else "
                             "/run/user/" +
                                 std::to_string(::geteuid()) +
                                 ") to keep the key in: the keychain stays locked");
        case UnlockOutcome::keyring_failed:
            return fail_with(operation, std::string("the kernel did not keep the key: ") +
                                            std::strerror(keyring_error));
        // A later process would find the keychain locked: the unlock is
        // for nothing, and a job that counts on it must be told.
        case UnlockOutcome::keyring_unreachable:
            return fail_with(operation,
                             std::string("the key kept is not found where later processes "
                                         "look for it (") +
                                 std::strerror(keyring_error) + "): the keychain stays locked");
    }
    return 0;
}

int cmd_lock_keychain(int argc, char** argv) {
    const std::string_view operation = argv[0];
    const std::string_view synopsis = synopsis_of(operation);
    bool all = false;
    int c;
    while ((c = ::getopt(argc, argv, "+a")) != -1) {
        if (c != 'a') return usage_error(operation, synopsis);
        all = true;
    }
    if (argc - optind > (all ? 0 : 1)) return usage_error(operation, synopsis);
    if (all) {
        lock_all_keychains();
        return 0;
    }
    Keychain keychain;
    if (const int failed = open_keychain_argument(argc, argv, operation, keychain)) return failed;
    const Status result = lock_keychain(*keychain);
    if (result != status::success) return fail_status(operation, result);
    return 0;
}

int cmd_show_keychain_info(int argc, char** argv) {
    const std::string_view operation = argv[0];
    if (::getopt(argc, argv, "+") != -1 || argc - optind > 1) {
        return usage_error(operation, synopsis_of(operation));
    }
    Keychain keychain;
    std::string path;
    if (const int failed = open_keychain_argument(argc, argv, operation, keychain, &path)) {
        return failed;
    }
    std::string line = "Keychain \"" + printable(path) + "\" ";
    // The timeout counts only with its MAC, which takes the secret key: a
    // locked keychain's is not told.
    if (const std::optional<std::uint32_t> left = unlocked_seconds_left(*keychain)) {
        std::uint32_t timeout = 0;
        const Status result = keychain_timeout(*keychain, {}, timeout);
        if (result != status::success) return fail_status(operation, result);
        line += "unlocked remaining=" + std::to_string(*left) +
                "s timeout=" + std::to_string(timeout) + "s\n";
    } else {
        line += "locked\n";
    }
    write_all(STDOUT_FILENO, line);
    return 0;
}

int cmd_set_keychain_settings(int argc, char** argv) {
    const std::string_view operation = argv[0];
    const std::string_view synopsis = synopsis_of(operation);
    static const option long_options[] = {password_stdin_option, {nullptr, 0, nullptr, 0}};
    const char* seconds_text = nullptr;
    bool password_stdin = false;
    int c;
    while ((c = ::getopt_long(argc, argv, "+t:", long_options, nullptr)) != -1) {
        if (c == password_stdin_flag) {
            password_stdin = true;
        } else if (c == 't') {
            seconds_text = optarg;
        } else {
            return usage_error(operation, synopsis);
        }
    }
    if (seconds_text == nullptr || argc - optind > 1) return usage_error(operation, synopsis);
    const std::optional<std::uint32_t> seconds = parse_seconds(seconds_text);
    if (!seconds) return fail_with(operation, "-t needs seconds, from 0 to 4294967295");
    Keychain keychain;
    std::string path;
    if (const int failed = open_keychain_argument(argc, argv, operation, keychain, &path)) {
        return failed;
    }
    // The setting is written with a MAC under the secret key: an unlocked
    // keychain has it at hand, a locked one asks for the password.
    SecretBytes password;
    std::size_t length = 0;
    if (password_stdin || !keychain_unlocked(*keychain)) {
        const std::string prompt = unlock_prompt_for(path);
        if (const int failed = read_password(operation, password_stdin, prompt.c_str(), nullptr,
                                             password, length)) {
            return failed;
        }
        if (length == 0) return fail_status(operation, status::user_canceled);
    }
    const Status result = set_keychain_timeout(*keychain, *seconds, {chars(password), length});
    password.reset();
    if (result != status::success) return fail_status(operation, result);
    return 0;
}

int cmd_set_keychain_password(int argc, char** argv) {
    const std::string_view operation = argv[0];
    const std::string_view synopsis = synopsis_of(operation);
    bool password_stdin = false;
    if (const int failed =
            password_stdin_options(argc, argv, operation, synopsis, password_stdin)) {
        return failed;
    }
    Keychain keychain;
    std::string path;
    if (const int failed = open_keychain_argument(argc, argv, operation, keychain, &path)) {
        return failed;
    }
    // Three answers belong together: none is asked in a dialog.
    if (!password_stdin && !has_controlling_terminal()) {
        return fail_status(operation, status::interaction_not_allowed);
    }
    // All three are asked before the old one is checked, so that its key
    // derivation is paid once.
    SecretBytes old_password;
    SecretBytes new_password;
    std::size_t old_length = 0;
    std::size_t new_length = 0;
    const std::string prompt = keychain_prompt(old_password_prompt, path);
    if (const int failed = read_password(operation, password_stdin, prompt.c_str(), nullptr,
                                         old_password, old_length)) {
        return failed;
    }
    if (old_length == 0) return fail_status(operation, status::user_canceled);
    if (const int failed =
            read_password(operation, password_stdin, changed_password_prompt,
                          retype_changed_password_prompt, new_password, new_length)) {
        return failed;
    }
    if (new_length == 0) return fail_with(operation, "an empty password is refused");
    const Status result = change_keychain_password(*keychain, {chars(old_password), old_length},
                                                   {chars(new_password), new_length});
    old_password.reset();
    new_password.reset();
    if (result != status::success) return fail_status(operation, result);
    return report_done(path, "password changed");
}

int cmd_delete_keychain(int argc, char** argv) {
    const std::string_view operation = argv[0];
    const std::string_view synopsis = synopsis_of(operation);
    static const option long_options[] = {{"yes", no_argument, nullptr, 'y'},
                                          {nullptr, 0, nullptr, 0}};
    bool confirmed = false;
    int c;
    while ((c = ::getopt_long(argc, argv, "+", long_options, nullptr)) != -1) {
        if (c != 'y') return usage_error(operation, synopsis);
        confirmed = true;
    }
    // The keychain is named: the login keychain is never deleted by default.
    if (argc - optind != 1) return usage_error(operation, synopsis);
    Keychain keychain;
    std::string path;
    if (const int failed = open_keychain_argument(argc, argv, operation, keychain, &path)) {
        return failed;
    }
    if (!confirmed) {
        std::string answer;
        if (!read_terminal_answer(keychain_prompt(delete_question, path, "? [y/N] "), answer)) {
            return fail_status(operation, has_controlling_terminal()
                                              ? status::user_canceled
                                              : status::interaction_not_allowed);
        }
        if (answer != "y" && answer != "yes") return fail_status(operation, status::user_canceled);
    }
    const Status result = delete_keychain(*keychain);
    if (result != status::success) return fail_status(operation, result);
    return report_done(path, "deleted");
}

}  // namespace tulvane::companion
