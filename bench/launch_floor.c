/* The least that the login keychain lookup can cost: this program asks itself
 * for a path through popen and the shell, as tulvane asks its companion, and
 * then replaces itself with the command; as the companion, it prints a path. */
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "login-keychain") == 0) {
        fputs("    \"/nonexistent/login.keychain-db\"\n", stdout);
        return 0;
    }
    if (argc < 2) return 2;
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = '\0';
    char command[PATH_MAX + 32];
    snprintf(command, sizeof command, "'%s' login-keychain", self);
    FILE* pipe = popen(command, "r");
    if (pipe == NULL) return 1;
    char answer[1028];
    const int got_line = fgets(answer, sizeof answer, pipe) != NULL;
    if (pclose(pipe) != 0 || !got_line) return 1;
    execv(argv[1], argv + 1);
    return 1;
}
