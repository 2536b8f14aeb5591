#include "commands/list_command.h"

#include <unistd.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "base/names.h"
#include "commands/read_purpose.h"
#include "store/keychain_status.h"
#include "store/namespace_store.h"

namespace tulvane {

namespace {

void list_namespaces(StoreKeychain& keychain) {
    std::vector<std::string> services;
    const platform::Status status =
        platform::find_generic_password_services(*keychain.keychain, keychain.account, services);
    if (status != platform::status::success) fail_status(operation::find, status);

    const std::string prefix = store_service("");
    std::vector<std::string_view> namespaces;
    for (const std::string& service : services) {
        // Items that are no store of a valid namespace belong to someone else.
        if (!service.starts_with(prefix)) continue;
        const std::string_view namespace_name = std::string_view(service).substr(prefix.size());
        if (is_valid_namespace(namespace_name)) namespaces.push_back(namespace_name);
    }
    std::sort(namespaces.begin(), namespaces.end());
    // One write for all the lines: thousands of namespaces are as many lines.
    std::string lines;
    for (const std::string_view namespace_name : namespaces)
        append_success_line(lines, "listed", "namespace", namespace_name);
    platform::write_all(STDOUT_FILENO, lines);
}

void list_names(StoreKeychain& keychain, const char* namespace_name) {
    // Like run, the lock is held only around the read.
    StoreDictionary dictionary = read_store_once(keychain, namespace_name, list_purpose);

    // The dictionary is ordered by bytes. A key that is no valid name (put
    // there by another tool) could never be run, and might break the line.
    std::string lines;
    for (const auto& [name, value] : dictionary) {
        if (is_valid_name(std::string_view(name)))
            append_success_line(lines, "listed", "key", name);
    }
    wipe(dictionary);
    platform::write_all(STDOUT_FILENO, lines);
}

}  // namespace

void cmd_list(const Invocation& invocation) {
    StoreKeychain keychain = open_account_keychain(invocation.keychain_path);

    const std::span<char* const> arguments = command_arguments(invocation);
    if (arguments.size() > 1) fail(Token::arguments_too_many);
    if (arguments.empty()) {
        list_namespaces(keychain);
        return;
    }
    check_namespace(arguments[0]);
    list_names(keychain, arguments[0]);
}

}  // namespace tulvane
