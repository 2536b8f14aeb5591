// libFuzzer target for hostile keychain files: each input is written as the
// keychain file, private to the user as a real one is, and goes through the
// platform's open, the companion's dump (every item's attributes and
// access, described as it prints them), and the finds of each listed item by
// its identity and of the services of its account. Nothing here reads an
// item's data or takes a password: no input reaches a terminal, a keyring or
// a key derivation.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/admin.h"
#include "platform/platform.h"
#include "tools/tulvane-keychain/companion.h"

namespace {

using namespace tulvane::platform;

std::string directory;
std::string keychain_file;

void remove_files() {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        ::unlink((keychain_file + suffix).c_str());
    }
    ::rmdir(directory.c_str());
}

void write_keychain(const std::uint8_t* data, std::size_t size) {
    // A journal left by the input before would be rolled into this one.
    ::unlink((keychain_file + "-journal").c_str());
    const int fd =
        ::open(keychain_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/tulvane-keychain-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    directory = pattern;
    keychain_file = directory + "/fuzz.keychain-db";
    std::atexit(remove_files);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_keychain(data, size);
    Keychain keychain;
    if (open_keychain(keychain_file.c_str(), keychain) != status::success) return 0;
    std::vector<ItemRecord> records;
    if (find_items(*keychain, generic_password_class, std::nullopt, std::nullopt, records) !=
        status::success) {
        return 0;
    }
    for (const ItemRecord& record : records) {
        const std::string shown = tulvane::companion::describe(keychain_path(*keychain), record) +
                                  tulvane::companion::describe_access(record);
        if (shown.empty()) std::abort();
        Item item;
        if (find_generic_password(*keychain, record.service, record.account, item) ==
            status::success) {
            // What is found is what was asked for, whatever the file holds.
            ItemRecord found;
            if (item_record(*item, found) == status::success &&
                (found.service != record.service || found.account != record.account)) {
                std::abort();
            }
        }
        std::vector<std::string> services;
        (void)find_generic_password_services(*keychain, record.account, services);
    }
    return 0;
}
