// A PAM application for the tests of pam_tulvane, as a login program is:
//   pam_driver SERVICE USER STEP... [-- COMMAND [ARG...]]
// STEP is authenticate, open_session, chauthtok or user_chauthtok (the
// user's own change, as the set-uid passwd makes it: the real uid the
// user's, so that the old password is asked), done in order with the
// service's files (pam_wrapper points libpam at the test's own). Every
// question of the conversation is answered with the next line of standard
// input. After open_session, COMMAND runs as USER in the PAM environment,
// without a terminal, as the login's shell would; then the session is
// closed. Prints "STEP: RESULT" for each step, and "command: STATUS".
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int answer(int count, const pam_message** messages, pam_response** responses, void*) {
    auto* replies = static_cast<pam_response*>(
        std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
        char* line = nullptr;
        std::size_t size = 0;
        const ssize_t length = ::getline(&line, &size, stdin);
        if (length <= 0) {
            std::free(line);
            return PAM_CONV_ERR;
        }
        if (line[length - 1] == '\n') line[length - 1] = '\0';
        replies[i].resp = line;
    }
    *responses = replies;
    return PAM_SUCCESS;
}

int run_as_user(pam_handle_t* pamh, const char* user, char** command) {
    const passwd* entry = ::getpwnam(user);
    if (entry == nullptr) return -1;
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    const std::string name = entry->pw_name;
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (char** variable = pam_getenvlist(pamh); variable && *variable; ++variable) {
            ::putenv(*variable);
        }
        ::setsid();
        if (::initgroups(name.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            ::_exit(126);
        }
        std::freopen("/dev/null", "r", stdin);
        ::execvp(command[0], command);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: pam_driver SERVICE USER STEP... [-- COMMAND...]\n");
        return 2;
    }
    const pam_conv conversation{answer, nullptr};
    pam_handle_t* pamh = nullptr;
    if (pam_start(argv[1], argv[2], &conversation, &pamh) != PAM_SUCCESS) return 1;
    char** command = nullptr;
    bool opened = false;
    int failed = 0;
    for (int i = 3; i < argc; ++i) {
        const std::string step = argv[i];
        int result = PAM_SUCCESS;
        if (step == "--") {
            command = argv + i + 1;
            break;
        } else if (step == "authenticate") {
            result = pam_authenticate(pamh, 0);
        } else if (step == "open_session") {
            result = pam_open_session(pamh, 0);
            opened = result == PAM_SUCCESS;
        } else if (step == "chauthtok") {
            result = pam_chauthtok(pamh, 0);
        } else if (step == "user_chauthtok") {
            const passwd* entry = ::getpwnam(argv[2]);
            if (entry == nullptr || ::setresuid(entry->pw_uid, 0, 0) != 0) return 1;
            result = pam_chauthtok(pamh, 0);
        } else {
            std::fprintf(stderr, "pam_driver: unknown step %s\n", step.c_str());
            return 2;
        }
        std::printf("%s: %s\n", step.c_str(), pam_strerror(pamh, result));
        if (result != PAM_SUCCESS) failed = 1;
    }
    if (command != nullptr && *command != nullptr && opened) {
        std::printf("command: %d\n", run_as_user(pamh, argv[2], command));
    }
    if (opened) std::printf("close_session: %s\n", pam_strerror(pamh, pam_close_session(pamh, 0)));
    pam_end(pamh, PAM_SUCCESS);
    return failed;
}
