// login-keychain: tells tulvane the login keychain's path, as
// `tulvane-keychain login-keychain` does. tulvane asks at every command line,
// so the answer comes from a program of its own: the companion, with SQLite,
// libsodium and the dialog's libraries linked in, takes some 12% longer to
// start than this program, which starts as a trivial C program does.
#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "tools/tulvane-keychain/login_keychain.h"
#include "tools/tulvane-keychain/messages.h"

int main(int argc, char**) {
    using namespace tulvane;
    if (!platform::protect_process()) return companion::fail_with("start", std::strerror(errno));
    if (argc != 1) return companion::usage_error("login-keychain", "");
    try {
        return companion::answer_login_keychain();
    } catch (...) {
        return companion::out_of_memory();
    }
}
