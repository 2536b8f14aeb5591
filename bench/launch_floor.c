/* The least that the login keychain lookup can cost: this program asks itself
 * for a path, as tulvane asks its companion, and then replaces itself with the
 * command; as the companion, it prints a path. It asks through popen and the
 * shell ("sh"), as tulvane once did, or directly through posix_spawn and a
 * pipe ("spawn"), as it does now.
 *
 *   launch_floor sh|spawn COMMAND [ARG...] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static int ask_through_shell(const char* self, char* answer, int size) {
    char command[PATH_MAX + 32];
    snprintf(command, sizeof command, "'%s' login-keychain", self);
    FILE* pipe = popen(command, "r");
    if (pipe == NULL) return 1;
    const int got_line = fgets(answer, size, pipe) != NULL;
    return pclose(pipe) != 0 || !got_line;
}

static int ask_directly(char* self, char* answer, int size) {
    char login_keychain[] = "login-keychain";
    char* const argv[] = {self, login_keychain, NULL};
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    pid_t pid;
    const int spawned = posix_spawn(&pid, self, &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (spawned != 0) return 1;
    FILE* pipe = fdopen(ends[0], "r");
    if (pipe == NULL) return 1;
    const int got_line = fgets(answer, size, pipe) != NULL;
    fclose(pipe);
    int status;
    return waitpid(pid, &status, 0) != pid || status != 0 || !got_line;
}

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "login-keychain") == 0) {
        fputs("    \"/nonexistent/login.keychain-db\"\n", stdout);
        return 0;
    }
    if (argc < 3) return 2;
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 1;
    self[length] = '\0';
    char answer[1028];
    const int through_shell = strcmp(argv[1], "sh") == 0;
    if (!through_shell && strcmp(argv[1], "spawn") != 0) return 2;
    if (through_shell ? ask_through_shell(self, answer, sizeof answer)
                      : ask_directly(self, answer, sizeof answer)) {
        return 1;
    }
    execv(argv[2], argv + 2);
    return 1;
}
