#include "store/login_keychain.h"

#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "base/diagnostics.h"
#include "platform/platform.h"
#include "store/keychain_status.h"

namespace tulvane {

namespace {

constexpr std::string_view notice = "tulvane: there is no login keychain yet; it will be made at ";
// One byte beyond the longest password lets an over-long one be seen, and
// one more holds the terminating zero.
constexpr std::size_t password_buffer_size = platform::max_password_length + 2;

}  // namespace

void create_login_keychain(const char* path) {
    char* password = static_cast<char*>(std::calloc(1, password_buffer_size));
    char* retyped = static_cast<char*>(std::calloc(1, password_buffer_size));
    if (password == nullptr || retyped == nullptr) fail(Token::memory_unavailable);

    const std::string first_prompt = std::string(notice) + platform::printable(path) + "\n" +
                                     platform::new_keychain_password_prompt;
    std::size_t length = 0;
    bool accepted = false;
    // A failed first read is not confirmed.
    if (platform::read_passphrase(first_prompt.c_str(), password, password_buffer_size) !=
            nullptr &&
        platform::read_passphrase(platform::retype_keychain_password_prompt, retyped,
                                  password_buffer_size) != nullptr) {
        length = std::strlen(password);
        accepted = length > 0 && length <= platform::max_password_length &&
                   std::strcmp(password, retyped) == 0;
    }
    platform::Status status = platform::status::success;
    if (accepted) status = platform::create_keychain(path, {password, length});

    ::explicit_bzero(password, password_buffer_size);
    ::explicit_bzero(retyped, password_buffer_size);
    std::free(password);
    std::free(retyped);
    if (!accepted) fail(Token::keychain_password_mismatched_or_empty);
    if (status != platform::status::success) fail_status(operation::create_keychain, status);
}

}  // namespace tulvane
