// tulvane-keychain: administration of keychain files, after the conventions
// of the platform's keychain tool. The keychain is the last argument; without
// it, the login keychain.
#include <getopt.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keychain/admin.h"
#include "platform/platform.h"

namespace tulvane::platform {
namespace {

constexpr std::string_view program = "tulvane-keychain";
constexpr std::string_view login_keychain_name = "login.keychain-db";
constexpr const char* new_password_prompt = "password for new keychain: ";
constexpr const char* retype_password_prompt = "retype password for new keychain: ";
constexpr std::string_view unlock_prompt = "password to unlock ";
constexpr mode_t private_directory_mode = 0700;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// ---------------------------------------------------------------------------
// Output

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

int fail_with(std::string_view operation, std::string_view reason) {
    std::string line(program);
    line.append(": ").append(operation).append(": ").append(reason).append("\n");
    write_all(STDERR_FILENO, line);
    return exit_failure;
}

int fail_status(std::string_view operation, Status status) {
    const char* message = status_message(status);
    return fail_with(operation, std::string(message != nullptr ? message : "unknown") + " (" +
                                    std::to_string(status) + ")");
}

int usage_error(std::string_view operation, std::string_view synopsis) {
    std::string line("usage: ");
    line.append(program).append(" ").append(operation);
    if (!synopsis.empty()) line.append(" ").append(synopsis);
    line.append("\n");
    write_all(STDERR_FILENO, line);
    return exit_usage;
}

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

std::string time_value(std::int64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char buffer[32] = "";
    if (::gmtime_r(&t, &utc) != nullptr)
        std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%SZ", &utc);
    return "\"" + std::string(buffer) + "\"";
}

std::string class_name(ItemClass item_class) {
    std::string name;
    for (int shift = 24; shift >= 0; shift -= 8) {
        name += static_cast<char>((item_class >> shift) & 0xff);
    }
    return name;
}

std::string hex_value(std::span<const std::uint8_t> bytes) {
    std::string hex(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
    hex.pop_back();
    return hex;
}

std::string describe_access(const ItemRecord& record) {
    std::string text = "access: " + blob_value(record.access_descriptor) + "\n";
    text +=
        "    trusted applications (" + std::to_string(record.trusted_applications.size()) + "):\n";
    for (const TrustedApplication& application : record.trusted_applications) {
        text += "        " + blob_value(application.path) +
                " sha256=" + hex_value(application.digest) + "\n";
    }
    return text;
}

std::string describe(const std::string& keychain, const ItemRecord& record) {
    std::string text = "keychain: \"" + keychain + "\"\n";
    text += "class: \"" + class_name(record.item_class) + "\"\n";
    text += "attributes:\n";
    text += "    \"svce\"<blob>=" + blob_value(record.service) + "\n";
    text += "    \"acct\"<blob>=" + blob_value(record.account) + "\n";
    text += "    \"labl\"<blob>=" + blob_value(record.label) + "\n";
    text += "    \"cdat\"<timedate>=" + time_value(record.created) + "\n";
    text += "    \"mdat\"<timedate>=" + time_value(record.modified) + "\n";
    return text;
}

// ---------------------------------------------------------------------------
// Paths

bool is_absolute(const char* path) { return path != nullptr && path[0] == '/'; }

// The login keychain's path, computed from the environment and the user
// database alone: this runs for every tulvane command line.
std::optional<std::string> login_keychain_path() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (is_absolute(data_home)) {
        return std::string(data_home) + "/keychains/" + std::string(login_keychain_name);
    }
    const char* home = std::getenv("HOME");
    if (!is_absolute(home)) {
        const passwd* entry = ::getpwuid(::getuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if (!is_absolute(home)) return std::nullopt;
    return std::string(home) + "/.local/share/keychains/" + std::string(login_keychain_name);
}

// The keychain named on the command line, made absolute, or the login one.
std::optional<std::string> keychain_argument(int argc, char** argv) {
    if (optind >= argc) return login_keychain_path();
    const std::string path = argv[optind];
    if (path.empty()) return std::nullopt;
    if (path[0] == '/') return path;
    char directory[4096];
    if (::getcwd(directory, sizeof directory) == nullptr) return std::nullopt;
    return std::string(directory) + "/" + path;
}

// ---------------------------------------------------------------------------
// Secrets held by the tool

struct SodiumFree {
    void operator()(void* p) const noexcept { sodium_free(p); }
};
using SecretBuffer = std::unique_ptr<char[], SodiumFree>;

SecretBuffer secret_buffer(std::size_t size) {
    return SecretBuffer(static_cast<char*>(sodium_malloc(size == 0 ? 1 : size)));
}

// All of standard input, grown by copying into a fresh wiped block so that
// no stale copy is left behind.
bool read_all_input(SecretBuffer& out, std::size_t& length) {
    std::size_t capacity = 4096;
    out = secret_buffer(capacity);
    length = 0;
    if (!out) return false;
    for (;;) {
        if (length == capacity) {
            if (capacity > UINT32_MAX / 2) return false;
            SecretBuffer bigger = secret_buffer(capacity * 2);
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

// One line of standard input without its line feed; false when there is no
// complete line or it is longer than a password may be.
bool read_password_line(char* buffer, std::size_t& length) {
    length = 0;
    for (;;) {
        char c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0 || c == '\n') return true;
        if (length == max_password_length) return false;
        buffer[length++] = c;
    }
}

// ---------------------------------------------------------------------------
// Subcommands

int cmd_login_keychain(int argc, char**) {
    if (argc != 1) return usage_error("login-keychain", "");
    const std::optional<std::string> path = login_keychain_path();
    if (!path) return fail_with("login-keychain", "no home directory");
    write_all(STDOUT_FILENO, "    \"" + *path + "\"\n");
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
    if (::lstat(path->c_str(), &existing) == 0) {
        return fail_status(operation, status::duplicate_keychain);
    }

    SecretBuffer password = secret_buffer(max_password_length + 1);
    SecretBuffer retyped = secret_buffer(max_password_length + 1);
    if (!password || !retyped) return fail_status(operation, status::allocate);
    std::size_t length = 0;
    if (password_stdin) {
        if (!read_password_line(password.get(), length)) {
            return fail_with(operation, "cannot read the password from standard input");
        }
    } else {
        const std::size_t size = max_password_length + 1;
        if (read_passphrase(new_password_prompt, password.get(), size) == nullptr ||
            read_passphrase(retype_password_prompt, retyped.get(), size) == nullptr) {
            return fail_status(operation, status::interaction_not_allowed);
        }
        length = std::strlen(password.get());
        if (std::strcmp(password.get(), retyped.get()) != 0) {
            return fail_with(operation, "the passwords do not match");
        }
    }
    retyped.reset();
    if (length == 0) return fail_with(operation, "an empty password is refused");

    const std::size_t slash = path->find_last_of('/');
    if (slash > 0 && !create_directories(path->substr(0, slash), private_directory_mode)) {
        return fail_with(operation,
                         std::string("cannot create the directory: ") + std::strerror(errno));
    }
    const Status result = create_keychain(path->c_str(), {password.get(), length}, preset);
    password.reset();
    if (result != status::success) return fail_status(operation, result);
    return 0;
}

bool parse_hex(const char* hex, SecretBuffer& out, std::size_t& length) {
    const std::size_t hex_length = std::strlen(hex);
    out = secret_buffer(hex_length / 2);
    if (!out || hex_length % 2 != 0) return false;
    const char* end = nullptr;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.get()), hex_length / 2, hex, hex_length,
                       nullptr, &length, &end) != 0) {
        return false;
    }
    return end == hex + hex_length;
}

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
    if (!label_given) label = service;
    const std::optional<std::string> path = keychain_argument(argc, argv);
    if (!path) return fail_with(operation, "no keychain path");

    SecretBuffer data;
    std::size_t length = 0;
    if (hex != nullptr) {
        if (!parse_hex(hex, data, length)) return fail_with(operation, "-X needs hexadecimal");
    } else if (!read_all_input(data, length)) {
        return fail_with(operation, "cannot read the data from standard input");
    }
    if (length > UINT32_MAX) return fail_status(operation, status::allocate);
    const auto data_length = static_cast<std::uint32_t>(length);

    Keychain keychain;
    Status result = open_keychain(path->c_str(), keychain);
    if (result != status::success) return fail_status(operation, result);
    const Attribute attributes[] = {
        {service_attribute, static_cast<std::uint32_t>(std::strlen(service)), service},
        {account_attribute, static_cast<std::uint32_t>(std::strlen(account)), account},
        {label_attribute, static_cast<std::uint32_t>(std::strlen(label)), label},
    };
    Access access;
    result = create_access(label, {}, access);
    if (result != status::success) return fail_status(operation, result);
    Item item;
    result = create_item_from_content(generic_password_class, attributes, data_length, data.get(),
                                      *keychain, *access, item);
    // Created first, updated only when taken: a racing creator cannot slip
    // in between a look-up and the insert.
    if (result == status::duplicate_item && update) {
        result = find_generic_password(*keychain, service, account, item);
        if (result == status::success) {
            result = modify_attributes_and_data(
                *item, std::span(attributes).subspan(label_given ? 2 : 3), data_length, data.get());
        }
    }
    data.reset();
    if (result != status::success) return fail_status(operation, result);
    return 0;
}

struct Query {
    std::optional<std::string_view> account;
    std::optional<std::string_view> service;
    bool data = false;
};

int parse_query(int argc, char** argv, std::string_view operation, bool allow_data, Query& query) {
    const std::string_view synopsis = allow_data ? "[-a ACCOUNT] [-s SERVICE] [-w] [KEYCHAIN]"
                                                 : "[-a ACCOUNT] [-s SERVICE] [KEYCHAIN]";
    int c;
    while ((c = ::getopt(argc, argv, allow_data ? "+a:s:w" : "+a:s:")) != -1) {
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
            default:
                return usage_error(operation, synopsis);
        }
    }
    if (argc - optind > 1) return usage_error(operation, synopsis);
    return 0;
}

// Opens the keychain and finds the first generic password of the query.
int find_first(int argc, char** argv, std::string_view operation, const Query& query,
               Keychain& keychain, ItemRecord& record, Item& item) {
    const std::optional<std::string> path = keychain_argument(argc, argv);
    if (!path) return fail_with(operation, "no keychain path");
    Status result = open_keychain(path->c_str(), keychain);
    if (result != status::success) return fail_status(operation, result);
    std::vector<ItemRecord> records;
    result = find_items(*keychain, generic_password_class, query.service, query.account, records);
    if (result == status::success && records.empty()) result = status::item_not_found;
    if (result == status::success) {
        record = std::move(records.front());
        result = find_generic_password(*keychain, record.service, record.account, item);
    }
    if (result != status::success) return fail_status(operation, result);
    return 0;
}

int cmd_find_generic_password(int argc, char** argv) {
    constexpr std::string_view operation = "find-generic-password";
    Query query;
    if (const int parsed = parse_query(argc, argv, operation, true, query)) return parsed;
    Keychain keychain;
    ItemRecord record;
    Item item;
    if (const int found = find_first(argc, argv, operation, query, keychain, record, item)) {
        return found;
    }
    if (!query.data) {
        write_all(STDOUT_FILENO, describe(keychain_path(*keychain), record));
        return 0;
    }
    std::uint32_t length = 0;
    void* data = nullptr;
    const Status result = copy_content(*item, length, data);
    if (result != status::success) return fail_status(operation, result);
    write_all(STDOUT_FILENO, std::string_view(static_cast<const char*>(data), length));
    free_content(data);
    return 0;
}

int cmd_delete_generic_password(int argc, char** argv) {
    constexpr std::string_view operation = "delete-generic-password";
    Query query;
    if (const int parsed = parse_query(argc, argv, operation, false, query)) return parsed;
    Keychain keychain;
    ItemRecord record;
    Item item;
    if (const int found = find_first(argc, argv, operation, query, keychain, record, item)) {
        return found;
    }
    const Status result = delete_item(*item);
    if (result != status::success) return fail_status(operation, result);
    write_all(STDOUT_FILENO, describe(keychain_path(*keychain), record));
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
    const std::optional<std::string> path = keychain_argument(argc, argv);
    if (!path) return fail_with(operation, "no keychain path");
    Keychain keychain;
    Status result = open_keychain(path->c_str(), keychain);
    if (result != status::success) return fail_status(operation, result);
    std::vector<ItemRecord> records;
    result = find_items(*keychain, generic_password_class, std::nullopt, std::nullopt, records);
    if (result != status::success) return fail_status(operation, result);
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
    const std::optional<std::string> path = keychain_argument(argc, argv);
    if (!path) return fail_with(operation, "no keychain path");
    // Opened first: a missing keychain is reported before a password is asked.
    Keychain keychain;
    Status result = open_keychain(path->c_str(), keychain);
    if (result != status::success) return fail_status(operation, result);

    SecretBuffer password = secret_buffer(max_password_length + 1);
    if (!password) return fail_status(operation, status::allocate);
    std::size_t length = 0;
    if (password_stdin) {
        if (!read_password_line(password.get(), length)) {
            return fail_with(operation, "cannot read the password from standard input");
        }
    } else {
        const std::string prompt = std::string(unlock_prompt) + *path + ": ";
        if (read_passphrase(prompt.c_str(), password.get(), max_password_length + 1) == nullptr) {
            return fail_status(operation, status::interaction_not_allowed);
        }
        length = std::strlen(password.get());
    }
    if (length == 0) return fail_status(operation, status::user_canceled);
    UnlockOutcome outcome{};
    int keyring_error = 0;
    result = unlock_keychain(*keychain, {password.get(), length}, outcome, keyring_error);
    password.reset();
    if (result != status::success) return fail_status(operation, result);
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
    if (argc - optind > (all ? 0 : 1)) return usage_error(operation, synopsis);
    if (all) {
        lock_all_keychains();
        return 0;
    }
    const std::optional<std::string> path = keychain_argument(argc, argv);
    if (!path) return fail_with(operation, "no keychain path");
    Keychain keychain;
    Status result = open_keychain(path->c_str(), keychain);
    if (result == status::success) result = lock_keychain(*keychain);
    if (result != status::success) return fail_status(operation, result);
    return 0;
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

int cmd_set_keychain_settings(int argc, char** argv) {
    constexpr std::string_view operation = "set-keychain-settings";
    constexpr std::string_view synopsis = "-t SECONDS [KEYCHAIN]";
    const char* seconds_text = nullptr;
    int c;
    while ((c = ::getopt(argc, argv, "+t:")) != -1) {
        if (c != 't') return usage_error(operation, synopsis);
        seconds_text = optarg;
    }
    if (seconds_text == nullptr || argc - optind > 1) return usage_error(operation, synopsis);
    const std::optional<std::uint32_t> seconds = parse_seconds(seconds_text);
    if (!seconds) return fail_with(operation, "-t needs seconds, from 0 to 4294967295");
    const std::optional<std::string> path = keychain_argument(argc, argv);
    if (!path) return fail_with(operation, "no keychain path");
    Keychain keychain;
    Status result = open_keychain(path->c_str(), keychain);
    if (result == status::success) result = set_keychain_timeout(*keychain, *seconds);
    if (result != status::success) return fail_status(operation, result);
    return 0;
}

struct Subcommand {
    std::string_view name;
    std::string_view description;
    int (*handler)(int argc, char** argv);
};

constexpr Subcommand subcommands[] = {
    {"login-keychain", "Show the login keychain's path.", cmd_login_keychain},
    {"create-keychain", "Create a keychain.", cmd_create_keychain},
    {"add-generic-password", "Add a generic password item.", cmd_add_generic_password},
    {"find-generic-password", "Find a generic password item.", cmd_find_generic_password},
    {"delete-generic-password", "Delete a generic password item.", cmd_delete_generic_password},
    {"dump-keychain", "Show the attributes of every item.", cmd_dump_keychain},
    {"unlock-keychain", "Unlock a keychain for its timeout.", cmd_unlock_keychain},
    {"lock-keychain", "Lock a keychain, or every keychain.", cmd_lock_keychain},
    {"set-keychain-settings", "Set how long a keychain stays unlocked.", cmd_set_keychain_settings},
};

std::string usage() {
    std::string text("usage: ");
    text.append(program).append(" COMMAND [OPTIONS...] [KEYCHAIN]\n\ncommands:\n");
    for (const Subcommand& subcommand : subcommands) {
        std::string name(subcommand.name);
        name.resize(26, ' ');
        text.append("  ").append(name).append(subcommand.description).append("\n");
    }
    text.append("\nWithout KEYCHAIN, the login keychain. Passwords are asked at the terminal.\n");
    return text;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        write_all(STDERR_FILENO, usage());
        return exit_usage;
    }
    const std::string_view name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        write_all(STDOUT_FILENO, usage());
        return 0;
    }
    for (const Subcommand& subcommand : subcommands) {
        if (subcommand.name == name) {
            // Options are parsed from the subcommand's own word on.
            optind = 1;
            opterr = 0;
            // The login keychain's path is asked for by every tulvane command
            // line; it needs no random numbers nor wiped memory.
            if (subcommand.handler != cmd_login_keychain && sodium_init() < 0) {
                write_all(STDERR_FILENO, "tulvane-keychain: libsodium cannot start\n");
                return exit_failure;
            }
            return subcommand.handler(argc - 1, argv + 1);
        }
    }
    std::string line(program);
    line.append(": unknown command \"").append(name).append("\"\n");
    write_all(STDERR_FILENO, line);
    return exit_usage;
}

}  // namespace
}  // namespace tulvane::platform

int main(int argc, char** argv) {
    try {
        return tulvane::platform::run(argc, argv);
    } catch (...) {
        tulvane::platform::write_all(STDERR_FILENO, "tulvane-keychain: out of memory\n");
        return 1;
    }
}
