// (in progress)
#include <cstdio>
#include <cstring>
#include <cstdlib>
// Only the lone argument login-keychain prints a path; anything else exits silently with 1.
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "login-keychain") == 0) { std::printf("    \"%s/.local/share/keychains/login.keychain-db\"\n", std::getenv("HOME")); return 0; }
    return 1;
}
