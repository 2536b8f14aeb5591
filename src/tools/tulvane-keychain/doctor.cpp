// tulvane-keychain doctor: one line for each thing a read of the keychain
// depends on, and what to do about the ones that fail. A read that cannot
// ask fails with a bare status; this is where the reason shows.
#include <fcntl.h>
#include <getopt.h>
#include <linux/keyctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tools/tulvane-keychain/companion.h"
#include "tools/tulvane-keychain/login_unlock_record.h"

namespace tulvane::companion {

using namespace tulvane::platform;

namespace {

// ok: in order. warn: a read still works, but asks more or cannot ask
// everywhere. fail: a read that needs it fails; the exit status is 1.
enum class Finding { ok, warn, fail };

// Gathers the lines of all the checks in one string and remembers whether one of them failed. The
// checks take it by reference and add to it in turn, so the order of the calls is the order of the
// output, and cmd_doctor derives the exit status from failed at the end.
struct Report {
    std::string text;
    // Only ever goes from false to true; warnings leave it alone.
    bool failed = false;

    // Builds one line as mark, check, what was found and, unless the finding is ok, the advice.
    // For example warn, "display", "none", "do this" gives "warn display: none; do this". Callers
    // may therefore pass advice whatever the finding is, since an ok line drops it.
    void line(Finding finding, std::string_view check, std::string_view found,
              std::string_view advice = {}) {
        // Indexed by the value of Finding, so the order here must stay that of the enum. Each mark
        // is five characters wide, which lines up the names of the checks.
        static constexpr std::string_view marks[] = {"ok   ", "warn ", "fail "};
        text.append(marks[static_cast<int>(finding)]).append(check).append(": ").append(found);
        if (finding != Finding::ok && !advice.empty()) text.append("; ").append(advice);
        text.append("\n");
        // Keeps an earlier failure when a later line is ok or a warning.
        failed = failed || finding == Finding::fail;
    }
};

// Present in the environment with a value that is not empty.
bool has_value(const char* name) {
    // getenv gives null for an unset variable, so that is tested before the first character is
    // read.
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// The message with the number in parentheses after it; a status that has no message still shows
// its number, as "unknown (N)".
std::string status_text(Status status) {
    const char* message = status_message(status);
    return std::string(message != nullptr ? message : "unknown") + " (" + std::to_string(status) +
           ")";
}

std::string octal_mode(mode_t mode) {
    char text[8];
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits: 0100600
    // becomes "0600". At most four digits remain, which fit the buffer with the closing zero.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// stat follows symbolic links, so a link to a socket counts; a path that is missing or cannot be
// examined gives false.
bool is_socket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The keychain file, its mode and its directories; true when it opened.
bool check_keychain(Report& report, std::string_view check, const std::string& path,
                    Keychain& keychain) {
    // The printable form is for the report only; the system calls below get the path as it was
    // given.
    const std::string shown = printable(path);
    report.line(Finding::ok, check, shown);
    std::string offending;
    // The directories are judged apart from the opening, so that a refusal can be blamed on the
    // file or on a directory above it. offending receives the directory to name in the advice.
    const Status directories = check_keychain_directories(path.c_str(), offending);
    const Status opened = open_keychain(path.c_str(), keychain);
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link whose target is gone still counts as
    // existing and is not reported as missing.
    const bool exists = ::lstat(path.c_str(), &st) == 0;

    if (opened == status::success) {
        report.line(Finding::ok, "keychain file", "a keychain");
    } else if (!exists) {
        report.line(Finding::fail, "keychain file", "missing",
                    "create it: tulvane-keychain create-keychain " + shown);
    } else if (struct stat log{};
               opened == status::invalid_keychain && ::lstat((path + "-wal").c_str(), &log) == 0) {
        // The file may well be sound: the log is what is refused.
        report.line(Finding::fail, "keychain file",
                    "a write-ahead log beside it, which a keychain never has",
                    "remove it, if nothing of yours uses it: rm " + printable(path + "-wal"));
    } else if (opened == status::invalid_keychain) {
        report.line(Finding::fail, "keychain file", "not a keychain file of this format",
                    "move it away, then: tulvane-keychain create-keychain " + shown);
    } else {
        // Whatever else refused the opening is shown with its status; the mode and directory lines
        // that follow narrow it down.
        report.line(Finding::fail, "keychain file", "refused: " + status_text(opened),
                    "see the lines below");
    }

    // Without a file there is no mode or owner to show, and st holds only zeros.
    if (exists) {
        std::string found = octal_mode(st.st_mode);
        found +=
            st.st_uid == ::geteuid() ? ", yours" : ", owned by uid " + std::to_string(st.st_uid);
        // Opening holds the rule; the file is at fault when opening refused
        // it and the directories are not.
        const bool refused =
            (opened == status::unsafe_permissions && directories == status::success) ||
            opened == status::write_permissions;
        // A file others can only read still opens, but whoever copies it can
        // guess at its password offline, as long as they like.
        const bool readable = (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
        // The keychain may have opened and still fail here: 0644 leaves 044 under the group and
        // other bits, so readable is true, while 0600 leaves 0 and passes if opening did not
        // refuse it.
        report.line(refused || readable ? Finding::fail : Finding::ok, "keychain mode", found,
                    "make it yours and only yours: chmod 600 " + shown);
    }

    if (directories == status::success) {
        report.line(Finding::ok, "keychain directories", "no one else can change them");
    } else if (directories == status::unsafe_permissions) {
        const std::string directory = printable(offending);
        // A shared directory like /tmp is meant to stay open to all: the
        // keychain moves, not the directory's mode.
        struct stat directory_status {};
        // The sticky bit marks a shared directory: 01777 has it, 0777 has not. If stat fails, the
        // directory is taken as not shared and the chmod advice stands.
        const bool shared = ::stat(offending.c_str(), &directory_status) == 0 &&
                            (directory_status.st_mode & S_ISVTX) != 0;
        std::string advice = "chmod go-w " + directory + ", or move the keychain";
        if (shared) {
            advice = directory + " is shared: move the keychain into a directory only you can " +
                     "write (mkdir -m 700 " + directory + "/NAME)";
        }
        report.line(Finding::fail, "keychain directories",
                    directory + " can be changed by someone else", advice);
    } else if (directories == status::no_such_keychain) {
        // When the file is missing too, the line about the file has already failed and missing
        // directories are no further fault, so this one is ok and its advice is dropped.
        report.line(exists ? Finding::fail : Finding::ok, "keychain directories", "not there yet",
                    "create-keychain makes them");
    } else {
        report.line(Finding::fail, "keychain directories", status_text(directories));
    }
    // Says only whether the keychain can be used by the checks that follow. A bad mode may have
    // failed the report although this returns true.
    return opened == status::success;
}

// Reports where an unlock would be kept and whether one is in force. Nothing here is a failure,
// because a read can still ask for the password. keychain is null when it did not open; the lines
// about the runtime directory and the session keyring are written even then.
void check_unlocked_state(Report& report, Keychain* keychain) {
    constexpr std::string_view nothing_kept = "nothing is kept unlocked: every read asks";
    std::string directory;
    // The call fills directory as well as returning the state, and the messages below use both.
    // The switch has no default, so a compiler that warns about unhandled enum values can point
    // out a new state.
    switch (runtime_directory_state(directory)) {
        case RuntimeDirectoryState::usable:
            report.line(Finding::ok, "runtime directory", printable(directory));
            break;
        case RuntimeDirectoryState::unset:
            report.line(Finding::warn, "runtime directory",
                        "XDG_RUNTIME_DIR is not set, and there is no " + printable(directory),
                        std::string(nothing_kept) +
                            "; it is made at login (loginctl enable-linger keeps it)");
            break;
        case RuntimeDirectoryState::not_absolute:
            report.line(Finding::warn, "runtime directory",
                        "XDG_RUNTIME_DIR is not an absolute path", nothing_kept);
            break;
        case RuntimeDirectoryState::missing:
            report.line(Finding::warn, "runtime directory", printable(directory) + " is missing",
                        std::string(nothing_kept) +
                            "; it is made at login (loginctl enable-linger keeps it)");
            break;
        case RuntimeDirectoryState::not_private:
            report.line(Finding::warn, "runtime directory",
                        printable(directory) + " is not a directory of yours alone",
                        std::string(nothing_kept) + "; chmod 700 it, or unset XDG_RUNTIME_DIR");
            break;
        case RuntimeDirectoryState::key_not_private:
            report.line(Finding::warn, "runtime directory",
                        "its key file is not a file of yours alone",
                        std::string(nothing_kept) + "; remove it: the next unlock makes a new one");
            break;
    }

    // Set by session_keyring and read only in the unavailable case, where strerror turns it into
    // words.
    int error = 0;
    std::string keyring;
    switch (session_keyring(keyring, error)) {
        case SessionKeyring::login:
            report.line(Finding::ok, "session keyring",
                        "this session's own (" + printable(keyring) + "), where an unlock lives");
            break;
        case SessionKeyring::user_default:
            report.line(Finding::warn, "session keyring",
                        "none of this session's own: an unlock lives in your user session "
                        "keyring (" +
                            printable(keyring) + ")",
                        "it is shared by every process of yours without a session keyring of "
                        "its own, cron jobs among them, and by none started in a login");
            break;
        case SessionKeyring::unavailable:
            report.line(Finding::warn, "session keyring",
                        std::string("refused by the kernel (") + std::strerror(error) + ")",
                        nothing_kept);
            break;
    }

    // The remaining time belongs to an open keychain, so without one the line is left out.
    if (keychain == nullptr) return;
    // Tests whether there is a value, not whether it is above zero: an unlock with 0 seconds left
    // would still be shown as unlocked.
    if (const std::optional<std::uint32_t> left = unlocked_seconds_left(**keychain)) {
        report.line(Finding::ok, "unlocked", "yes, " + std::to_string(*left) + "s left");
    } else {
        // A locked keychain is a normal state, hence ok and not a warning.
        report.line(Finding::ok, "unlocked", "no: a read asks for the password");
    }
}

// The value of the record's line that starts with key; empty when none.
std::string record_value(const std::string& record, const char* key) {
    // The line feed in front ties the key to the start of a line, so the same text in the middle
    // of a value is not taken for it.
    const std::string wanted = std::string("\n") + key;
    // The record gets a line feed in front as well, so that its first line can match.
    const std::size_t start = ("\n" + record).find(wanted);
    if (start == std::string::npos) return {};
    // start counts in the copy that is one character longer, hence the minus one. With record
    // "a=1\nb=yes\n" and key "b=", start is 4 and wanted is 3 long, so begin is 6, the "y" of
    // "yes".
    const std::size_t begin = start + wanted.size() - 1;
    const std::size_t end = record.find('\n', begin);
    // A last line without a line feed runs to the end of the record.
    return record.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// What pam_tulvane did at the login of this session, from the record it
// left in the runtime directory; no line where it never ran for the user.
void check_login_unlock(Report& report) {
    constexpr std::string_view check = "login unlock";
    std::string directory;
    // Called for the path alone: check_unlocked_state has already reported the state, so it is not
    // looked at again.
    runtime_directory_state(directory);
    const std::string path = directory + "/" + login_unlock::file_name;
    // O_NOFOLLOW refuses a symbolic link in the record's place, and O_NONBLOCK keeps the open from
    // waiting for a writer if a FIFO is there.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    char buffer[4 * login_unlock::max_line];
    ssize_t length = -1;
    // The checks are made on the open descriptor, so the file that is judged is the file that is
    // read. It must be a regular file of this user with no bits for group or others; otherwise
    // length stays -1 and no line is written.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0) {
        length = ::read(fd, buffer, sizeof buffer);
    }
    ::close(fd);
    if (length < 0) return;
    // read adds no closing zero, so the length bounds the string. An empty file gives an empty
    // record, which then matches no session.
    const std::string record(buffer, static_cast<std::size_t>(length));
    // The session keyring the login opened is this session's: the record is
    // of this login, not of another one of the same user.
    const long session = ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0);
    // Compared as decimal text. A record without this key gives an empty value, which never equals
    // a number, and so counts as another login's.
    if (record_value(record, login_unlock::session_key) != std::to_string(session)) {
        report.line(Finding::ok, check, "not at this session's login (the record is another's)");
        return;
    }
    // Only the exact word counts; any other value, or no such line, is handled below as a login
    // that did not unlock.
    if (record_value(record, login_unlock::unlocked_key) == "yes") {
        report.line(Finding::ok, check, "yes: this session's login unlocked the login keychain");
        return;
    }
    const std::string cause = record_value(record, login_unlock::cause_key);
    std::string advice = "see pam_tulvane(8)";
    // The first two causes are matched by their beginning, so text may follow them; the third must
    // match whole. An unknown cause keeps the pointer to the manual page and is still printed.
    if (cause.starts_with("no password")) {
        advice =
            "a login without a password (automatic, fingerprint, key) cannot unlock it: "
            "tulvane-keychain unlock-keychain";
    } else if (cause.starts_with("the login keychain's password is not")) {
        advice = "give it the login password: tulvane-keychain set-keychain-password";
    } else if (cause == "no login keychain") {
        advice = "make it with the login password: tulvane-keychain create-keychain";
    }
    // A warning, since the keychain can still be unlocked by hand; the cause comes from a file, so
    // it goes through printable.
    report.line(Finding::warn, check, "no, at this session's login: " + printable(cause), advice);
}

// pinentry-gnome3 asks through the desktop's prompter on the session bus;
// without one it falls back to the terminal, which a read from an editor
// has not: the dialog fails with -25308 and says nothing.
void check_session_bus(Report& report, bool needs_bus, Finding missing) {
    // Looks for the bus first in the address variable and then at the "bus" socket in the runtime
    // directory. needs_bus says whether the pinentry found depends on it, and missing is how
    // severe its absence then is.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string found;
    if (address != nullptr && address[0] != '\0') {
        const std::string_view given(address);
        constexpr std::string_view unix_path = "unix:path=";
        // The path ends at the first comma: in "unix:path=/run/user/1000/bus,guid=1" the comma is
        // at 28 and the prefix is 10 long, so 18 characters are taken. Without a comma the count
        // is still huge and substr stops at the end of the string.
        const std::size_t end = given.find(',');
        if (given.starts_with(unix_path) &&
            !is_socket(std::string(given.substr(unix_path.size(), end - unix_path.size())))) {
            // An address that leads nowhere ends the check, without trying the runtime directory,
            // because a set address is what clients use.
            report.line(needs_bus ? missing : Finding::ok, "D-Bus session",
                        "DBUS_SESSION_BUS_ADDRESS=" + printable(address) + " is no socket",
                        "start from the desktop's session, or set DBUS_SESSION_BUS_ADDRESS");
            return;
        }
        // An address of another form, such as an abstract socket, has no file to look at and is
        // reported as found without a test.
        found = "DBUS_SESSION_BUS_ADDRESS=" + printable(address);
    } else if (runtime != nullptr && runtime[0] == '/' &&
               is_socket(std::string(runtime) + "/bus")) {
        found = printable(runtime) + "/bus";
    }
    // found stays empty only when neither place named a bus.
    if (!found.empty()) {
        report.line(Finding::ok, "D-Bus session", found);
    } else if (needs_bus) {
        report.line(missing, "D-Bus session", "none",
                    "pinentry-gnome3 cannot show its dialog: every read without a terminal "
                    "fails with -25308; start from the desktop's session, or choose "
                    "pinentry-gtk2: update-alternatives --config pinentry");
    } else {
        report.line(Finding::ok, "D-Bus session", "none, and this pinentry needs none");
    }
}

// The dialog a read without a terminal asks in. Its lines fail only where
// the environment names a graphical session, which a read would then try.
void check_dialog(Report& report) {
    // Both answers are ok: they tell where a read asks, and the lines below tell whether the
    // dialog would work.
    report.line(Finding::ok, "terminal",
                has_controlling_terminal() ? "yes: a read started here asks here"
                                           : "none: a read asks in the dialog");
    const bool display = has_value("DISPLAY") || has_value("WAYLAND_DISPLAY");
    // Shared by the pinentry and bus lines: the same fault fails the report with a display set and
    // only warns without one, as on a plain remote login.
    const Finding missing = display ? Finding::fail : Finding::warn;
    // DISPLAY is the one shown when both are set. has_value has already ruled out null, so
    // getenv's result can be printed.
    if (has_value("DISPLAY")) {
        report.line(Finding::ok, "display", "DISPLAY=" + printable(std::getenv("DISPLAY")));
    } else if (has_value("WAYLAND_DISPLAY")) {
        report.line(Finding::ok, "display",
                    "WAYLAND_DISPLAY=" + printable(std::getenv("WAYLAND_DISPLAY")));
    } else {
        report.line(Finding::warn, "display", "none (neither DISPLAY nor WAYLAND_DISPLAY)",
                    "a read without a terminal cannot ask and fails with -25308");
    }

    const std::string program = pinentry_program();
    // Without a program there is nothing to resolve, run or ask, so the remaining checks are
    // skipped.
    if (program.empty()) {
        report.line(missing, "pinentry",
                    "TULVANE_PINENTRY=" + printable(std::getenv("TULVANE_PINENTRY")) +
                        " is not an absolute path: no dialog is shown",
                    "give it an absolute path, or unset it for /usr/bin/pinentry");
        return;
    }
    std::string shown = printable(program);
    // With a null buffer realpath allocates its result, which has to be released with free, hence
    // the deleter. It gives null when the path cannot be resolved.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(program.c_str(), nullptr),
                                                         &std::free);
    // Shows the target when the path goes through links, as it does where update-alternatives
    // chooses the pinentry; otherwise the plain path stands alone.
    if (resolved && program != resolved.get()) shown += " -> " + printable(resolved.get());
    if (::access(program.c_str(), X_OK) != 0) {
        report.line(missing, "pinentry", shown + " cannot be run",
                    "apt install pinentry-gnome3 (or pinentry-gtk2, pinentry-qt), "
                    "or set TULVANE_PINENTRY to one");
        return;
    }
    report.line(Finding::ok, "pinentry", shown);
    std::string version;
    std::string flavor;
    // Being executable does not prove that it works, so the program is asked for its version and
    // flavor.
    if (pinentry_info(program, version, flavor) != status::success) {
        report.line(missing, "pinentry answers", "no answer to GETINFO",
                    "run it by hand to see why, or choose another: "
                    "update-alternatives --config pinentry");
        return;
    }
    report.line(Finding::ok, "pinentry answers",
                "version " + printable(version) + ", flavor " + printable(flavor));

    // Comes last because it needs the flavor that pinentry_info filled in; each earlier return
    // leaves the bus unchecked. Matching the beginning also accepts a flavor with more text after
    // "gnome3".
    check_session_bus(report, flavor.starts_with("gnome3"), missing);
}

}  // namespace

// Runs the checks in a fixed order and goes on after a failure, so that one run shows everything
// that is wrong. The report is written once, at the end.
int cmd_doctor(int argc, char** argv) {
    const std::string_view operation = argv[0];
    // The option string names no option, so any option makes getopt return something other than -1
    // and leads to the usage error. Two keychains do as well: "doctor a b" leaves 3 - 1 = 2
    // arguments.
    if (::getopt(argc, argv, "+") != -1 || argc - optind > 1) {
        return usage_error(operation, synopsis_of(operation));
    }
    Report report;
    // Declared here and not in check_keychain, so that the keychain opened there is still open for
    // check_unlocked_state.
    Keychain keychain;
    bool opened = false;
    if (const std::optional<std::string> path = keychain_argument(argc, argv)) {
        opened = check_keychain(report, names_login_keychain(argc) ? "login keychain" : "keychain",
                                *path, keychain);
    } else {
        // Having no path is reported as a failed line and not returned as an error, since the
        // checks that need no keychain can still run.
        report.line(Finding::fail, "login keychain", "no path", "set HOME to your home directory");
    }
    // A keychain that did not open is passed as null, never as an unopened object.
    check_unlocked_state(report, opened ? &keychain : nullptr);
    check_login_unlock(report);
    check_dialog(report);
    write_all(STDOUT_FILENO, report.text);
    // Failed lines alone decide the status; a report with nothing worse than warnings returns 0.
    return report.failed ? exit_failure : 0;
}

}  // namespace tulvane::companion
