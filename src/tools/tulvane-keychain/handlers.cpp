// The subcommands of tulvane-keychain. Each parses its own options, names
// its keychain last, and reports its own failures.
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

namespace {

constexpr const char* new_password_prompt = "password for new keychain: ";
constexpr const char* retype_password_prompt = "retype password for new keychain: ";
// The path and a colon are appended by the commands that ask for an existing password.
constexpr std::string_view unlock_prompt = "password to unlock ";
constexpr std::string_view wrong_password = "The password is not correct.\n";
constexpr int unlock_attempts = 3;
// Owner-only access, for directories that create-keychain has to make above the keychain file.
constexpr mode_t private_directory_mode = 0700;

// Decodes the argument of -X into a secret buffer, two digits to a byte. On success length holds
// the decoded size; on false the caller must use neither output.
bool parse_hex(const char* hex, SecretBytes& out, std::size_t& length) {
    const std::size_t hex_length = std::strlen(hex);
    out = secret_bytes(hex_length / 2);
    // An odd number of digits cannot form whole bytes: "abc" has a buffer of one byte and is
    // refused here.
    if (!out || hex_length % 2 != 0) return false;
    const char* end = nullptr;
    if (sodium_hex2bin(out.get(), hex_length / 2, hex, hex_length, nullptr, &length, &end) != 0) {
        return false;
    }
    // Given an end pointer, sodium_hex2bin stops at the first character that is not a digit and
    // still returns 0. For "12zz" it decodes one byte and leaves end at offset 2 of 4, so this
    // comparison is what rejects the rest.
    return end == hex + hex_length;
}

// The options as typed. The views point into argv, so nothing is copied and they hold as long as
// argv does. An absent option stays nullopt, which differs from one given as an empty string.
struct Query {
    std::optional<std::string_view> account;
    std::optional<std::string_view> service;
    bool data = false;
    std::optional<std::string_view> application;
};

// What a subcommand that finds an item takes besides -a and -s. The ones
// that change an item need at least one of the two: otherwise they would
// change whichever item comes first.
enum class QueryKind { find, remove, untrust };

// Fills query from the options and returns 0, or the result of usage_error. On return optind
// stands at the first operand, so this has to run before the keychain argument is opened.
int parse_query(int argc, char** argv, std::string_view operation, QueryKind kind, Query& query) {
    const std::string_view synopsis =
        kind == QueryKind::find     ? "[-a ACCOUNT] [-s SERVICE] [-w] [KEYCHAIN]"
        : kind == QueryKind::remove ? "-a ACCOUNT | -s SERVICE [-a ACCOUNT] [KEYCHAIN]"
                                    : "-a ACCOUNT | -s SERVICE [-a ACCOUNT] -T PATH [KEYCHAIN]";
    // The leading + makes getopt stop at the first operand, so options must come before KEYCHAIN.
    // An option outside the string for this kind comes back as '?' and ends in the default case,
    // which is why the switch can hold the cases of all three kinds.
    const char* options = kind == QueryKind::find     ? "+a:s:w"
                          : kind == QueryKind::remove ? "+a:s:"
                                                      : "+a:s:T:";
    int c;
    while ((c = ::getopt(argc, argv, options)) != -1) {
        switch (c) {
            case 'a':
                query.account = optarg;
                break;
            case 's':
                query.service = optarg;
                break;
            case 'w':
                query.data = true;
                break;
            case 'T':
                query.application = optarg;
                break;
            default:
                return usage_error(operation, synopsis);
        }
    }
    // Counts the operands left after the options. With "find-generic-password -a me file -w" argc
    // is 5 and optind 3, so two remain and the command is refused.
    if (argc - optind > 1) return usage_error(operation, synopsis);
    if (kind != QueryKind::find && !query.account && !query.service) {
        return usage_error(operation, synopsis);
    }
    if (kind == QueryKind::untrust && !query.application) return usage_error(operation, synopsis);
    return 0;
}

// The item a query names, in the keychain it was found in.
struct QueriedItem {
    Query query;
    Keychain keychain;
    ItemRecord record;
    Item item;
};

// Parses the query, opens the keychain and finds the first generic password
// the query matches.
int find_queried_item(int argc, char** argv, std::string_view operation, QueryKind kind,
                      QueriedItem& found) {
    if (const int failed = parse_query(argc, argv, operation, kind, found.query)) return failed;
    if (const int failed = open_keychain_argument(argc, argv, operation, found.keychain)) {
        return failed;
    }
    std::vector<ItemRecord> records;
    Status result = find_items(*found.keychain, generic_password_class, found.query.service,
                               found.query.account, records);
    // A search without matches is a success with an empty list. Turning it into a status here
    // gives both cases one error path and keeps records.front() from being called on an empty
    // vector.
    if (result == status::success && records.empty()) result = status::item_not_found;
    if (result == status::success) {
        found.record = std::move(records.front());
        // Looks the item up by the service and account of the record, not by the options: with
        // only -a given, the query alone would leave the service open. The record serves for
        // printing, the item for reading, changing or deleting.
        result = find_generic_password(*found.keychain, found.record.service, found.record.account,
                                       found.item);
    }
    if (result != status::success) return fail_status(operation, result);
    return 0;
}

// Seconds as decimal digits only: no sign, no spaces, no other base.
std::optional<std::uint32_t> parse_seconds(const char* text) {
    // UINT32_MAX has ten digits, so longer text is refused before any arithmetic, even when it is
    // padded with zeros. Ten digits reach at most 9999999999, which the 64-bit sum holds without
    // overflow.
    if (text[0] == '\0' || std::strlen(text) > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    // Ten digits can still exceed 32 bits: 4294967295 is accepted, 4294967296 is not.
    if (value > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace

int cmd_login_keychain(int argc, char**) {
    // argc counts the subcommand's own name, so 1 means that no argument was given.
    if (argc != 1) return usage_error("login-keychain", "");
    const std::optional<std::string> path = login_keychain_from_environment();
    if (!path) return fail_with("login-keychain", "no home directory");
    // Prints only where the login keychain would be; the path is taken from the environment, and
    // nothing here opens the file or checks that it exists.
    write_all(STDOUT_FILENO, "    \"" + printable(*path) + "\"\n");
    return 0;
}

int cmd_create_keychain(int argc, char** argv) {
    constexpr std::string_view operation = "create-keychain";
    constexpr std::string_view synopsis =
        "[--password-stdin] [--kdf interactive|moderate|sensitive] [KEYCHAIN]";
    static const option long_options[] = {{"password-stdin", no_argument, nullptr, 'p'},
                                          {"kdf", required_argument, nullptr, 'k'},
                                          {nullptr, 0, nullptr, 0}};
    bool password_stdin = false;
    KdfPreset preset = default_kdf_preset;
    int c;
    while ((c = ::getopt_long(argc, argv, "+", long_options, nullptr)) != -1) {
        // An unknown preset name fails the second condition and falls through to the usage error,
        // so optarg is dereferenced as a preset only after the lookup has succeeded.
        if (c == 'p') {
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
    // Checked before the password is asked, so nobody types one for a path already taken. lstat
    // does not follow links, so a symbolic link counts as existing even when its target is gone.
    if (::lstat(path->c_str(), &existing) == 0) {
        return fail_status(operation, status::duplicate_keychain);
    }

    SecretBytes password;
    std::size_t length = 0;
    // Passes a second prompt for retyping, unlike the commands that ask for the password of an
    // existing keychain. A mistyped password for a new keychain would have nothing to be checked
    // against.
    if (const int failed = read_password(operation, password_stdin, new_password_prompt,
                                         retype_password_prompt, password, length)) {
        return failed;
    }
    if (length == 0) return fail_with(operation, "an empty password is refused");

    const std::size_t slash = path->find_last_of('/');
    if (slash > 0 && !create_directories(path->substr(0, slash), private_directory_mode)) {
        return fail_with(operation,
                         std::string("cannot create the directory: ") + std::strerror(errno));
    }
    const Status result = create_keychain(path->c_str(), {chars(password), length}, preset);
    // The password is released as soon as the keychain has been created or refused, before the
    // result is reported.
    password.reset();
    if (result != status::success) return fail_status(operation, result);
    return 0;
}

// Stores the data given in hexadecimal with -X or else read from standard input. The data is read
// in full before the keychain is opened, so bad input is reported first.
int cmd_add_generic_password(int argc, char** argv) {
    constexpr std::string_view operation = "add-generic-password";
    constexpr std::string_view synopsis =
        "-a ACCOUNT -s SERVICE [-l LABEL] [-U] [-X HEX] [KEYCHAIN]";
    const char* account = nullptr;
    const char* service = nullptr;
    const char* label = nullptr;
    const char* hex = nullptr;
    bool update = false;
    int c;
    while ((c = ::getopt(argc, argv, "+a:s:l:UX:")) != -1) {
        switch (c) {
            case 'a':
                account = optarg;
                break;
            case 's':
                service = optarg;
                break;
            case 'l':
                label = optarg;
                break;
            case 'U':
                update = true;
                break;
            case 'X':
                hex = optarg;
                break;
            default:
                return usage_error(operation, synopsis);
        }
    }
    if (account == nullptr || service == nullptr || argc - optind > 1) {
        return usage_error(operation, synopsis);
    }
    // An update keeps the item's label unless one is given.
    const bool label_given = label != nullptr;
    // A new item without -l is labelled with its service. label_given remembers the difference,
    // because after this line label is never null.
    if (!label_given) label = service;
    SecretBytes data;
    std::size_t length = 0;
    if (hex != nullptr) {
        if (!parse_hex(hex, data, length)) return fail_with(operation, "-X needs hexadecimal");
    } else if (!read_all_input(data, length)) {
        return fail_with(operation, "cannot read the data from standard input");
    }
    // The item functions take a 32-bit length. Without this check the cast below would silently
    // cut longer data short.
    if (length > UINT32_MAX) return fail_status(operation, status::allocate);
    const auto data_length = static_cast<std::uint32_t>(length);

    Keychain keychain;
    if (const int failed = open_keychain_argument(argc, argv, operation, keychain)) return failed;
    // The order matters: the update below picks the label by its position, index 2. The lengths
    // come from strlen, so the terminating NUL is not stored.
    const Attribute attributes[] = {
        {service_attribute, static_cast<std::uint32_t>(std::strlen(service)), service},
        {account_attribute, static_cast<std::uint32_t>(std::strlen(account)), account},
        {label_attribute, static_cast<std::uint32_t>(std::strlen(label)), label},
    };
    Access access;
    Status result = create_access(label, {}, access);
    if (result != status::success) return fail_status(operation, result);
    Item item;
    result = create_item_from_content(generic_password_class, attributes, data_length, data.get(),
                                      *keychain, *access, item);
    // Created first, updated only when taken: a racing creator cannot slip
    // in between a look-up and the insert.
    if (result == status::duplicate_item && update) {
        result = find_generic_password(*keychain, service, account, item);
        if (result == status::success) {
            // Service and account are left out, since they are what the item was just found by.
            // With -l the subspan starts at 2 and holds the label alone; without it the subspan
            // starts at 3 and is empty, so only the data changes.
            result = modify_attributes_and_data(
                *item, std::span(attributes).subspan(label_given ? 2 : 3), data_length, data.get());
        }
    }
    data.reset();
    if (result != status::success) return fail_status(operation, result);
    return 0;
}

int cmd_find_generic_password(int argc, char** argv) {
    constexpr std::string_view operation = "find-generic-password";
    QueriedItem found;
    if (const int failed = find_queried_item(argc, argv, operation, QueryKind::find, found)) {
        return failed;
    }
    // Without -w only the attributes are printed and the content is never asked for.
    if (!found.query.data) {
        write_all(STDOUT_FILENO, describe(keychain_path(*found.keychain), found.record));
        return 0;
    }
    std::uint32_t length = 0;
    void* data = nullptr;
    const Status result = copy_content(*found.item, length, data);
    if (result != status::success) return fail_status(operation, result);
    // Writes exactly length bytes and adds no newline, so binary data, including NUL bytes,
    // reaches a pipe or file unchanged. The buffer belongs to this function until free_content,
    // which therefore has to follow the write.
    write_all(STDOUT_FILENO, std::string_view(static_cast<const char*>(data), length));
    free_content(data);
    return 0;
}

int cmd_delete_generic_password(int argc, char** argv) {
    constexpr std::string_view operation = "delete-generic-password";
    QueriedItem found;
    if (const int failed = find_queried_item(argc, argv, operation, QueryKind::remove, found)) {
        return failed;
    }
    // Deletes first and prints afterwards, so the description appears only for an item that is
    // really gone. It can still be printed because found.record was filled before the deletion.
    const Status result = delete_item(*found.item);
    if (result != status::success) return fail_status(operation, result);
    write_all(STDOUT_FILENO, describe(keychain_path(*found.keychain), found.record));
    return 0;
}

int cmd_remove_trusted_application(int argc, char** argv) {
    constexpr std::string_view operation = "remove-trusted-application";
    QueriedItem found;
    if (const int failed = find_queried_item(argc, argv, operation, QueryKind::untrust, found)) {
        return failed;
    }
    // Named as the item lists it, or by a path that leads to that file.
    std::string path(*found.query.application);
    // The literal path is compared first, so an application can be removed by its listed name even
    // after its file has been deleted or replaced by a link.
    const bool listed = std::any_of(
        found.record.trusted_applications.begin(), found.record.trusted_applications.end(),
        [&](const TrustedApplication& application) { return application.path == path; });
    // Only an unlisted path is resolved. When realpath fails it returns null and the path stays as
    // typed, to be looked up and named in the message as the user wrote it. A resolved path is
    // allocated by realpath and must be freed here.
    if (char* resolved = listed ? nullptr : ::realpath(path.c_str(), nullptr)) {
        path = resolved;
        std::free(resolved);
    }
    const Status result = remove_trusted_application(*found.item, path);
    // At this point the item itself has been found, so this status is about the application and
    // gets a message of its own.
    if (result == status::item_not_found) {
        return fail_with(operation, "the item does not trust " + path);
    }
    if (result != status::success) return fail_status(operation, result);
    return 0;
}

int cmd_dump_keychain(int argc, char** argv) {
    constexpr std::string_view operation = "dump-keychain";
    constexpr std::string_view synopsis = "[-a] [KEYCHAIN]";
    bool access = false;
    int c;
    while ((c = ::getopt(argc, argv, "+a")) != -1) {
        if (c != 'a') return usage_error(operation, synopsis);
        access = true;
    }
    if (argc - optind > 1) return usage_error(operation, synopsis);
    Keychain keychain;
    if (const int failed = open_keychain_argument(argc, argv, operation, keychain)) return failed;
    std::vector<ItemRecord> records;
    const Status result =
        find_items(*keychain, generic_password_class, std::nullopt, std::nullopt, records);
    if (result != status::success) return fail_status(operation, result);
    // The whole listing is gathered before the single write, so a failed search leaves standard
    // output empty.
    std::string text;
    for (const ItemRecord& record : records) {
        text += describe(keychain_path(*keychain), record);
        if (access) text += describe_access(record);
    }
    write_all(STDOUT_FILENO, text);
    return 0;
}

int cmd_unlock_keychain(int argc, char** argv) {
    constexpr std::string_view operation = "unlock-keychain";
    static const option long_options[] = {{"password-stdin", no_argument, nullptr, 'p'},
                                          {nullptr, 0, nullptr, 0}};
    bool password_stdin = false;
    int c;
    while ((c = ::getopt_long(argc, argv, "+", long_options, nullptr)) != -1) {
        if (c != 'p') return usage_error(operation, "[--password-stdin] [KEYCHAIN]");
        password_stdin = true;
    }
    if (argc - optind > 1) return usage_error(operation, "[--password-stdin] [KEYCHAIN]");
    // Opened first: a missing keychain is reported before a password is asked.
    Keychain keychain;
    std::string path;
    if (const int failed = open_keychain_argument(argc, argv, operation, keychain, &path)) {
        return failed;
    }
    const std::string prompt = std::string(unlock_prompt) + printable(path) + ": ";
    // The notice ends in a newline, so a retry shows it on a line of its own above the same
    // prompt.
    const std::string retry_prompt = std::string(wrong_password) + prompt;
    // At the terminal, three tries, as a read gives; a password from
    // standard input has one.
    const int attempts = password_stdin ? 1 : unlock_attempts;
    UnlockOutcome outcome{};
    int keyring_error = 0;
    // Starting from auth_failed lets the loop run its first round. Later rounds follow only a
    // wrong password; success or any other failure ends the loop at once.
    Status result = status::auth_failed;
    for (int attempt = 0; attempt < attempts && result == status::auth_failed; ++attempt) {
        // Declared inside the loop, so the buffer of a rejected password is gone before the next
        // one is asked for.
        SecretBytes password;
        std::size_t length = 0;
        const std::string& asked = attempt == 0 ? prompt : retry_prompt;
        if (const int failed = read_password(operation, password_stdin, asked.c_str(), nullptr,
                                             password, length)) {
            return failed;
        }
        // An empty entry means the user gave up: it ends the command at once instead of using up
        // one of the tries.
        if (length == 0) return fail_status(operation, status::user_canceled);
        result = unlock_keychain(*keychain, {chars(password), length}, outcome, keyring_error);
    }
    if (result != status::success) return fail_status(operation, result);
    // The password was right; what remains is whether the key could be kept for later commands.
    // Where the keychain merely stays locked, a note goes to standard error and the command still
    // returns 0. Only keyring_failed counts as a failure. keyring_error is an errno value, read
    // only in the two cases that print it.
    switch (outcome) {
        case UnlockOutcome::kept:
            break;
        case UnlockOutcome::timeout_zero:
            write_all(STDERR_FILENO, std::string(program) + ": " + std::string(operation) +
                                         ": the timeout is 0: the keychain stays locked\n");
            break;
        case UnlockOutcome::keyring_unavailable:
            write_all(STDERR_FILENO, std::string(program) + ": " + std::string(operation) +
                                         ": the kernel keeps no keys here (" +
                                         std::strerror(keyring_error) +
                                         "): the keychain stays locked\n");
            break;
        case UnlockOutcome::no_runtime_key:
            write_all(STDERR_FILENO, std::string(program) + ": " + std::string(operation) +
                                         ": no private runtime directory (XDG_RUNTIME_DIR) "
                                         "to keep the key in: the keychain stays locked\n");
            break;
        case UnlockOutcome::keyring_failed:
            return fail_with(operation, std::string("the kernel did not keep the key: ") +
                                            std::strerror(keyring_error));
    }
    return 0;
}

int cmd_lock_keychain(int argc, char** argv) {
    constexpr std::string_view operation = "lock-keychain";
    constexpr std::string_view synopsis = "[-a | KEYCHAIN]";
    bool all = false;
    int c;
    while ((c = ::getopt(argc, argv, "+a")) != -1) {
        if (c != 'a') return usage_error(operation, synopsis);
        all = true;
    }
    // With -a no operand may follow, since it would name one keychain while all are locked: "-a
    // file" leaves one operand against a limit of 0. Without -a one operand is allowed.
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
    constexpr std::string_view operation = "show-keychain-info";
    // The option string holds no letters, so getopt returns -1 unless an option was given, and
    // whatever option it meets is an error.
    if (::getopt(argc, argv, "+") != -1 || argc - optind > 1) {
        return usage_error(operation, "[KEYCHAIN]");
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
        // The empty password is enough here, because this branch is reached only when the keychain
        // was found unlocked.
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
    constexpr std::string_view operation = "set-keychain-settings";
    constexpr std::string_view synopsis = "[--password-stdin] -t SECONDS [KEYCHAIN]";
    static const option long_options[] = {{"password-stdin", no_argument, nullptr, 'p'},
                                          {nullptr, 0, nullptr, 0}};
    const char* seconds_text = nullptr;
    bool password_stdin = false;
    int c;
    while ((c = ::getopt_long(argc, argv, "+t:", long_options, nullptr)) != -1) {
        if (c == 'p') {
            password_stdin = true;
        } else if (c == 't') {
            seconds_text = optarg;
        } else {
            return usage_error(operation, synopsis);
        }
    }
    if (seconds_text == nullptr || argc - optind > 1) return usage_error(operation, synopsis);
    // Parsed before the keychain is opened, so a malformed number is reported without touching the
    // keychain or asking for a password. Zero is accepted; unlock-keychain then reports that the
    // keychain stays locked.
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
    // With --password-stdin the password is read even when the keychain is already unlocked, so
    // the caller's input is consumed either way.
    if (password_stdin || !keychain_unlocked(*keychain)) {
        const std::string prompt = std::string(unlock_prompt) + path + ": ";
        if (const int failed = read_password(operation, password_stdin, prompt.c_str(), nullptr,
                                             password, length)) {
            return failed;
        }
        if (length == 0) return fail_status(operation, status::user_canceled);
    }
    // When no password was read, length is still 0 and an empty password is passed, which is the
    // case of a keychain already unlocked. A password that was read cannot be empty here, because
    // the check above has returned.
    const Status result = set_keychain_timeout(*keychain, *seconds, {chars(password), length});
    password.reset();
    if (result != status::success) return fail_status(operation, result);
    return 0;
}

}  // namespace tulvane::companion
