/*
 * Runs check_program on real files in temporary trees. Each test builds a Tree, shapes its modes
 * and links, and compares the verdict and, where they matter, the resolved path, the offending
 * path or errno. The running user owns whatever a tree holds, so the outcomes turn on modes, links
 * and the kind of file, not on ownership.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace tulvane::platform {
namespace {

// A tree of the running user's under /tmp, sticky and open to all: the
// shared directory is on the way of every case.
struct Tree {
    std::string base;

    Tree() {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        char name[] = "/tmp/tulvane-files-XXXXXX";
        base = ::mkdtemp(name);
    }
    ~Tree() { std::filesystem::remove_all(base); }

    std::string directory(const std::string& relative, mode_t mode) const {
        const std::string path = base + "/" + relative;
        // An existing directory is left alone here, so a second call for the same path only
        // changes its mode. The chmod gives the exact bits, whatever the umask took.
        std::filesystem::create_directories(path);
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::string program(const std::string& relative, mode_t mode) const {
        const std::string path = base + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::FILE* file = std::fopen(path.c_str(), "w");
        std::fclose(file);
        ::chmod(path.c_str(), mode);
        return path;
    }
};

TEST(CheckProgram, OnlyRootOrTheUserCouldHavePutItThere) {
    struct Case {
        const char* what;
        mode_t shared_mode;  // of a directory on the way
        mode_t folder_mode;  // of the directory that holds the program
        mode_t program_mode;
        PlaceVerdict verdict;
        const char* offending;  // relative to the tree
    };
    // The second and fourth rows use the same 01777, which passes on the way to the program and is
    // refused on the directory that holds it. In the fifth, 0775 differs from 0755 only in the
    // group's write bit, and that is enough.
    const Case cases[] = {
        {"private all the way", 0755, 0755, 0755, PlaceVerdict::safe, ""},
        {"a sticky directory on the way", 01777, 0755, 0755, PlaceVerdict::safe, ""},
        {"a directory on the way others write", 0777, 0755, 0755, PlaceVerdict::unsafe, "shared"},
        {"a sticky directory that holds it", 0755, 01777, 0755, PlaceVerdict::unsafe,
         "shared/libexec"},
        {"a folder its group writes", 0755, 0775, 0755, PlaceVerdict::unsafe, "shared/libexec"},
        {"a program its group writes", 0755, 0755, 0775, PlaceVerdict::unsafe,
         "shared/libexec/login-keychain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Tree tree;
        // Making the program also creates both directories, so their modes are set afterwards.
        const std::string program = tree.program("shared/libexec/login-keychain", c.program_mode);
        tree.directory("shared/libexec", c.folder_mode);
        tree.directory("shared", c.shared_mode);
        std::string resolved;
        std::string offending;
        EXPECT_EQ(check_program(program, resolved, offending), c.verdict);
        // Holds for refusals too: check_program fills resolved before it judges any directory.
        EXPECT_EQ(resolved, program);
        if (c.verdict == PlaceVerdict::unsafe) {
            EXPECT_EQ(offending, tree.base + "/" + c.offending);
        }
    }
}

TEST(CheckProgram, IsJudgedWhereItsLinksLead) {
    const Tree tree;
    const std::string real = tree.program("open/login-keychain", 0755);
    tree.directory("open", 0777);
    // The link's own directory would pass, so the refusal has to come from the directory its
    // target is in.
    const std::string link = tree.directory("private", 0755) + "/login-keychain";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // No link is on this path; resolving the dots alone has to lead to the same file.
    const std::string through_dots = tree.base + "/private/../open/login-keychain";
    for (const std::string& path : {link, through_dots}) {
        std::string resolved;
        std::string offending;
        EXPECT_EQ(check_program(path, resolved, offending), PlaceVerdict::unsafe);
        EXPECT_EQ(resolved, real);
        EXPECT_EQ(offending, tree.base + "/open");
    }
}

TEST(CheckProgram, NothingToRunIsNoVerdict) {
    const Tree tree;
    std::string resolved;
    std::string offending;
    // Cleared so that the ENOENT expected below cannot be left over from building the tree.
    errno = 0;
    EXPECT_EQ(check_program(tree.base + "/missing", resolved, offending), PlaceVerdict::failed);
    EXPECT_EQ(errno, ENOENT);
    // A directory resolves and its parents pass, so it does get a verdict: it is refused for not
    // being a regular file.
    EXPECT_EQ(check_program(tree.directory("folder", 0755), resolved, offending),
              PlaceVerdict::unsafe);
}

}  // namespace
}  // namespace tulvane::platform
