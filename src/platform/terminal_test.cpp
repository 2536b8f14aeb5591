#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace tulvane::platform {
namespace {

TEST(Printable, ReplacesWhatATerminalWouldActOn) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain label", "plain label"},
        {"tab\tnew\nline\x1b[2J\x7f", "tab?new?line?[2J?"},
        // C1 controls: CSI as a character, and as a bare byte.
        {"\xc2\x9b"
         "2J",
         "?2J"},
        {"\x9b"
         "2J \x85 \x80\x9f",
         "?2J ? ??"},
        {"\xc2\x80 \xc2\x9f \xc2\xa0", "? ? \xc2\xa0"},
        // Bidirectional embeddings, overrides and isolates; the marks beside
        // them are left.
        {"\xe2\x80\xaa \xe2\x80\xae \xe2\x81\xa6 \xe2\x81\xa9", "? ? ? ?"},
        {"\xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xe2\x80\x8f",
         "\xe2\x80\xa9 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xe2\x80\x8f"},
        {"caf\xc3\xa9 \xf0\x9f\x94\x91", "caf\xc3\xa9 \xf0\x9f\x94\x91"},
        // Outside valid UTF-8 only the bytes of C1 go; a Latin-1 label stays.
        {"caf\xe9 \xff\xa0", "caf\xe9 \xff\xa0"},
        // A broken sequence is taken byte by byte: what follows a bad lead
        // byte is still read, and an overlong form hides nothing.
        {"\xe2\xc2\x9b", "\xe2?"},
        {"\xe2\x80", "\xe2?"},
        {"\xc0\x9b\xe0\x82\x9b", "\xc0?\xe0??"},
        {"\xf0\x82\x80\xae", "\xf0??\xae"},
        {"\xed\xa0\x80", "\xed\xa0?"},
        {std::string("nul\0byte", 8), "nul?byte"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(printable(c.text), c.shown) << testing::PrintToString(c.text);
    }
}

// A pseudo-terminal whose other side is the controlling terminal of a child
// that reads one entry there, as a user's program would.
struct Reader {
    int master = -1;
    pid_t child = -1;
    int result = -1;  // the child's answer: "1" and the entry, or "0"
};

constexpr std::size_t entry_size = 262146;
constexpr std::string_view prompt = "Value: ";

Reader start_reader(const std::function<void(termios&)>& mode) {
    Reader reader;
    reader.master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(reader.master, 0);
    EXPECT_EQ(::grantpt(reader.master), 0);
    EXPECT_EQ(::unlockpt(reader.master), 0);
    const std::string slave = ::ptsname(reader.master);
    int pipe_ends[2];
    EXPECT_EQ(::pipe(pipe_ends), 0);
    reader.child = ::fork();
    if (reader.child == 0) {
        ::close(pipe_ends[0]);
        ::setsid();
        // Opened by a session leader without a terminal, it becomes its
        // controlling terminal.
        const int terminal = ::open(slave.c_str(), O_RDWR);
        termios settings{};
        ::tcgetattr(terminal, &settings);
        mode(settings);
        ::tcsetattr(terminal, TCSANOW, &settings);
        termios before{};
        ::tcgetattr(terminal, &before);
        char* buffer = static_cast<char*>(std::calloc(1, entry_size));
        const char* read = read_passphrase(std::string(prompt).c_str(), buffer, entry_size);
        termios after{};
        ::tcgetattr(terminal, &after);
        const bool restored = before.c_lflag == after.c_lflag && before.c_iflag == after.c_iflag;
        std::string answer = !restored ? "2" : read == nullptr ? "0" : "1" + std::string(buffer);
        write_all(pipe_ends[1], answer);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    reader.result = pipe_ends[0];
    // The prompt shows once the terminal is set for the entry: input typed
    // before it is dropped.
    std::string shown;
    char chunk[256];
    while (shown.find(prompt) == std::string::npos) {
        const ssize_t count = ::read(reader.master, chunk, sizeof chunk);
        if (count <= 0) break;
        shown.append(chunk, static_cast<std::size_t>(count));
    }
    return reader;
}

// The entry the child read, or nullopt when the read failed.
std::optional<std::string> finish_reader(Reader& reader) {
    std::string answer;
    char chunk[65536];
    ssize_t count;
    while ((count = ::read(reader.result, chunk, sizeof chunk)) > 0)
        answer.append(chunk, static_cast<std::size_t>(count));
    ::close(reader.result);
    int status = 0;
    ::waitpid(reader.child, &status, 0);
    ::close(reader.master);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(answer, "2") << "the terminal was not given back";
    if (answer.empty() || answer[0] != '1') return std::nullopt;
    return answer.substr(1);
}

void type(const Reader& reader, std::string_view keys) {
    while (!keys.empty()) {
        const ssize_t count = ::write(reader.master, keys.data(), keys.size());
        ASSERT_GT(count, 0);
        keys.remove_prefix(static_cast<std::size_t>(count));
    }
}

void as_set(termios&) {}

TEST(ReadPassphrase, TakesWhatTheLineEditorWouldHaveKept) {
    struct Case {
        std::string keys;
        std::optional<std::string> entry;
        std::function<void(termios&)> mode = as_set;
    };
    const auto utf8 = [](termios& mode) { mode.c_iflag |= IUTF8; };
    const auto backspace_erases = [](termios& mode) { mode.c_cc[VERASE] = '\b'; };
    const auto no_line_editor = [](termios& mode) {
        mode.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    };
    const Case cases[] = {
        // Longer than a line the terminal's editor keeps (4095 bytes).
        {std::string(4095, 'a') + "\n", std::string(4095, 'a')},
        {std::string(4096, 'b') + "\n", std::string(4096, 'b')},
        {std::string(262144, 'c') + "\n", std::string(262144, 'c')},
        {std::string(262145, 'd') + "\n", std::string(262145, 'd')},
        // Cut where the buffer ends, so that the caller sees it too long.
        {std::string(262146, 'e') + "\n", std::string(262145, 'e')},
        {std::string(262146, 'e') + "\x7f\x7f\n", std::string(262145, 'e')},
        {std::string(262146, 'e') + "\x15ok\n", "ok"},
        {"", ""},
        {"abcX\x7f"
         "d\n",
         "abcd"},
        {"\x7f\x7f"
         "a\r",
         "a"},
        {"caf\xc3\xa9\x7f"
         "e\n",
         "cafe", utf8},
        {"garbage\x15real\n", "real"},
        {"one two\x17three\n", "one three"},
        {"one two  \x17\x17x\n", "x"},
        {"a\x16\x7f"
         "b\n",
         "a\x7f"
         "b"},
        {"abX\bc\n", "abc", backspace_erases},
        {"ab\x7f"
         "c\n",
         "ab\x7f"
         "c",
         backspace_erases},
        {"ab\x7f"
         "c\n",
         "ab\x7f"
         "c",
         no_line_editor},
        // End of file: before anything is typed, the end of the input; after
        // it, what was typed is handed on and no longer erased.
        {"\x04", std::nullopt},
        {"x\x15\x04", std::nullopt},
        {"ab\x04\x7f\x7f"
         "c\n",
         "abc"},
        {"ab\x04\x04", "ab"},
    };
    for (const Case& c : cases) {
        Reader reader = start_reader(c.mode);
        type(reader, c.keys.empty() ? "\n" : c.keys);
        EXPECT_EQ(finish_reader(reader), c.entry) << testing::PrintToString(c.keys.substr(0, 40));
    }
}

TEST(ReadPassphrase, AnInterruptEndsTheProcessWithTheTerminalGivenBack) {
    Reader reader = start_reader(as_set);
    termios before{};
    ASSERT_EQ(::tcgetattr(reader.master, &before), 0);
    ASSERT_EQ(before.c_lflag & (ECHO | ICANON), 0u);  // as the read set it
    type(reader, "half a secr\x03");
    int status = 0;
    ::waitpid(reader.child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    termios after{};
    ASSERT_EQ(::tcgetattr(reader.master, &after), 0);
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON), tcflag_t{ECHO | ICANON});
    ::close(reader.result);
    ::close(reader.master);
}

}  // namespace
}  // namespace tulvane::platform
