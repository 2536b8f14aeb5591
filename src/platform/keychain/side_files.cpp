// The files the database opens beside the keychain file, by name: its
// rollback journal (and, had it any, its write-ahead log, which it would
// open whatever the file's header says). Whoever planted one could have the next read roll their
// own pages into the keychain, or collect the old pages of the next write. Every open of the
// database goes through a VFS of our own that wraps the system's unix VFS and looks at each such
// file before SQLite reads a byte of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/keychain/internal.h"

namespace tulvane::platform {

namespace {

sqlite3_vfs* system_vfs = nullptr;
sqlite3_vfs guarded_vfs;

enum class SideFile { absent, safe, unsafe };

// A side file must be what SQLite itself makes: a regular file of the user
// that no one else can write, and not a link. The directory that holds it
// is the keychain's, which only its owner can write (database.cpp), so the
// file cannot change between this look and SQLite's open.
SideFile look_at(const char* name) noexcept {
    const int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ENOENT ? SideFile::absent : SideFile::unsafe;
    struct stat file_status {};
    const bool safe = ::fstat(fd, &file_status) == 0 && S_ISREG(file_status.st_mode) &&
                      file_status.st_uid == ::geteuid() &&
                      (file_status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    // SQLite holds no locks on a journal: closing this descriptor drops none.
    ::close(fd);
    return safe ? SideFile::safe : SideFile::unsafe;
}

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    // Temporary files have no name, and the main file is checked before the
    // database is opened.
    if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) == 0) {
        // The keychain is never attached to another database: a journal that
        // names a super-journal is not one of ours. Nor is it ever in WAL
        // mode: a log that appeared after the look at open is not read.
        if ((flags & SQLITE_OPEN_MAIN_JOURNAL) == 0) return refused_side_file;
        switch (look_at(name)) {
            case SideFile::unsafe:
                return refused_side_file;
            case SideFile::absent:
                // Made here, or not at all: O_EXCL, so that nothing another
                // user makes in the meantime is opened instead.
                if ((flags & SQLITE_OPEN_CREATE) != 0) flags |= SQLITE_OPEN_EXCLUSIVE;
                break;
            case SideFile::safe:
                break;
        }
    }
    return system_vfs->xOpen(system_vfs, name, file, flags, out_flags);
}

}  // namespace

// An empty journal is one SQLite does not look at until the first write:
// one that is there is looked at when the keychain is opened, so that a
// read refuses it as a write would. A log is looked at before SQLite opens
// the file, which would read one whatever the file's header says, and play
// it into the file when the connection closes, even one the open refuses:
// a keychain is never in WAL mode, so any log beside it, the user's too, is
// not of this format.
Status check_side_files(const std::string& resolved) {
    const SideFile journal = look_at((resolved + "-journal").c_str());
    const SideFile log = look_at((resolved + "-wal").c_str());
    if (journal == SideFile::unsafe || log == SideFile::unsafe) return status::unsafe_permissions;
    return log == SideFile::absent ? status::success : status::invalid_keychain;
}

const char* keychain_vfs() noexcept {
    static std::once_flag registered;
    std::call_once(registered, [] {
        // Before SQLite starts: its page cache would take twenty pages at
        // the first read and write into each, a page fault a page, where a
        // read of the keychain reads five. Pages are taken as they are read.
        sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
        // The programs use SQLite from one thread, and count none of its
        // memory: without its mutexes and counters, every allocation and
        // every call into it does less.
        sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        system_vfs = sqlite3_vfs_find("unix");
        if (system_vfs == nullptr) return;
        // Everything but the open is the system's, its own data included.
        guarded_vfs = *system_vfs;
        guarded_vfs.zName = "tulvane";
        guarded_vfs.pNext = nullptr;
        guarded_vfs.xOpen = open_file;
        if (sqlite3_vfs_register(&guarded_vfs, 0) != SQLITE_OK) system_vfs = nullptr;
    });
    return system_vfs != nullptr ? guarded_vfs.zName : nullptr;
}

}  // namespace tulvane::platform
