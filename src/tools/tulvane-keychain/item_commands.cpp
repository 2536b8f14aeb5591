// The subcommands of tulvane-keychain that work on items. Each parses its
// own options, names its keychain last, and reports its own failures.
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

// What -w reads for, as its approval says.
constexpr std::string_view read_purpose = "The read is to write its data to standard output.";

// Decodes an even count of hexadecimal digits into secret memory: "0aff" is 4 digits, so out gets
// 2 bytes and length becomes 2, while "abc" is refused for its odd count. The caller may use out
// and length only after a true result.
bool parse_hex(const char* hex, SecretBytes& out, std::size_t& length) {
    const std::size_t hex_length = std::strlen(hex);
    out = secret_bytes(hex_length / 2);
    if (!out || hex_length % 2 != 0) return false;
    const char* end = nullptr;
    // With no characters to ignore and a non-null end pointer, the decoder stops at the first
    // character that is not a digit and can still return 0. "12zz" decodes one byte and leaves end
    // at hex + 2.
    if (sodium_hex2bin(out.get(), hex_length / 2, hex, hex_length, nullptr, &length, &end) != 0) {
        return false;
    }
    // Accepts the text only if decoding reached its end: for "12zz" end is hex + 2, not hex + 4,
    // so the partial result is refused.
    return end == hex + hex_length;
}

// The views point into argv and own nothing. An option left out stays nullopt, which differs from
// one given an empty string: that one counts as given.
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

// Returns 0, or the exit code of a usage error already reported. On success getopt's global optind
// is left at the keychain operand, where open_keychain_argument picks it up, so this must run
// first. A repeated option overrides the earlier one.
int parse_query(int argc, char** argv, std::string_view operation, QueryKind kind, Query& query) {
    const std::string_view synopsis = synopsis_of(operation);
    // An option that the kind does not list comes back from getopt as '?' and ends in the default
    // case, so -w is refused for a removal. The leading + stops parsing at the first operand.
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
    // At most the keychain may remain. Options after it count as operands too: with "-s mail k -w"
    // parsing stops at k, two arguments remain, and the call is refused.
    if (argc - optind > 1) return usage_error(operation, synopsis);
    if (kind != QueryKind::find && !query.account && !query.service) {
        return usage_error(operation, synopsis);
    }
    if (kind == QueryKind::untrust && !query.application) return usage_error(operation, synopsis);
    return 0;
}

// The item a query names, in the keychain it was found in.
struct QueriedItem {
    // Members are destroyed in reverse order, so the item goes before the keychain it was found
    // in.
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
    // A search without matches still succeeds, so the empty list is turned into an error here;
    // front() below needs at least one record.
    if (result == status::success && records.empty()) result = status::item_not_found;
    if (result == status::success) {
        found.record = std::move(records.front());
        // Looks up by the record's own service and account, not by the query's, which may lack
        // one. If "-s mail" first matched the account ann, this asks for mail and ann, so that
        // item and record describe the same entry.
        result = find_generic_password(*found.keychain, found.record.service, found.record.account,
                                       found.item);
    }
    if (result != status::success) return fail_status(operation, result);
    return 0;
}

}  // namespace

// Takes the data from -X or, without it, from standard input up to its end, and has it complete
// before the keychain is opened. Without -U an existing item is left alone and the duplicate is
// reported.
int cmd_add_generic_password(int argc, char** argv) {
    const std::string_view operation = argv[0];
    const std::string_view synopsis = synopsis_of(operation);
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
    // The label serves the access object as well as the new item, so it must be set in either
    // case; label_given remembers whether it came from the user.
    if (!label_given) label = service;
    SecretBytes data;
    std::size_t length = 0;
    if (hex != nullptr) {
        if (!parse_hex(hex, data, length)) return fail_with(operation, "-X needs hexadecimal");
    } else if (!read_all_input(data, length)) {
        return fail_with(operation, "cannot read the data from standard input");
    }
    // Must come before the cast: a length of 4294967301 would otherwise become 5 and store a
    // truncated secret.
    if (length > UINT32_MAX) return fail_status(operation, status::allocate);
    const auto data_length = static_cast<std::uint32_t>(length);

    Keychain keychain;
    if (const int failed = open_keychain_argument(argc, argv, operation, keychain)) return failed;
    // The order matters: the update below drops leading entries by position, so the label must
    // stay last. The entries point at the argument strings and count their bytes without the
    // terminator.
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
        // The taken item already has this service and account, so the update passes neither.
        // subspan(2) leaves the label to be changed, subspan(3) leaves no attribute and changes
        // the data alone.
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

// Without -w this prints the record's description and never asks for the content; with -w it
// writes the content alone.
int cmd_find_generic_password(int argc, char** argv) {
    const std::string_view operation = argv[0];
    QueriedItem found;
    if (const int failed = find_queried_item(argc, argv, operation, QueryKind::find, found)) {
        return failed;
    }
    if (!found.query.data) {
        write_all(STDOUT_FILENO, describe(keychain_path(*found.keychain), found.record));
        return 0;
    }
    std::uint32_t length = 0;
    void* data = nullptr;
    const Status result = copy_content(*found.item, read_purpose, length, data);
    if (result != status::success) return fail_status(operation, result);
    // Written by length with no line feed added, so zero bytes in the data pass through unchanged.
    // The view borrows the buffer, which is why it is freed after the write.
    write_all(STDOUT_FILENO, std::string_view(static_cast<const char*>(data), length));
    free_content(data);
    return 0;
}

// Deletes the first match only; further items that fit the query stay. The record was filled
// before the deletion, so the item can still be described afterwards, and it is printed only once
// the deletion has succeeded.
int cmd_delete_generic_password(int argc, char** argv) {
    const std::string_view operation = argv[0];
    QueriedItem found;
    if (const int failed = find_queried_item(argc, argv, operation, QueryKind::remove, found)) {
        return failed;
    }
    const Status result = delete_item(*found.item);
    if (result != status::success) return fail_status(operation, result);
    write_all(STDOUT_FILENO, describe(keychain_path(*found.keychain), found.record));
    return 0;
}

int cmd_remove_trusted_application(int argc, char** argv) {
    const std::string_view operation = argv[0];
    QueriedItem found;
    if (const int failed = find_queried_item(argc, argv, operation, QueryKind::untrust, found)) {
        return failed;
    }
    // Named as the item lists it, or by a path that leads to that file.
    std::string path(*found.query.application);
    // The text as typed is compared first, so an application whose file is gone can still be
    // removed by its listed path.
    const bool listed = std::any_of(
        found.record.trusted_applications.begin(), found.record.trusted_applications.end(),
        [&](const TrustedApplication& application) { return application.path == path; });
    // If the item lists /opt/a/tool and the user types a symbolic link to it, realpath gives the
    // listed path. When it fails, path stays as typed and the removal below decides. The resolved
    // string is malloc'd and must be freed.
    if (char* resolved = listed ? nullptr : ::realpath(path.c_str(), nullptr)) {
        path = resolved;
        std::free(resolved);
    }
    const Status result = remove_trusted_application(*found.item, path);
    // The item itself was found above, so this status is taken to mean that the application is not
    // in its list. The message shows the resolved path if there was one.
    if (result == status::item_not_found) {
        return fail_with(operation, "the item does not trust " + path);
    }
    if (result != status::success) return fail_status(operation, result);
    return 0;
}

// Describes the generic passwords of one keychain without reading their contents. Here -a takes no
// value and adds the access description to each record.
int cmd_dump_keychain(int argc, char** argv) {
    const std::string_view operation = argv[0];
    const std::string_view synopsis = synopsis_of(operation);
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
    // With neither service nor account there is no filter. An empty result is not an error here,
    // unlike in find_queried_item: the text stays empty and the command returns 0.
    const Status result =
        find_items(*keychain, generic_password_class, std::nullopt, std::nullopt, records);
    if (result != status::success) return fail_status(operation, result);
    std::string text;
    for (const ItemRecord& record : records) {
        text += describe(keychain_path(*keychain), record);
        if (access) text += describe_access(record);
    }
    write_all(STDOUT_FILENO, text);
    return 0;
}

}  // namespace tulvane::companion
