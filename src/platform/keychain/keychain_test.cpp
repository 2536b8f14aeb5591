/*
 * Runs the keychain layer against a real file in a temporary directory: creating and opening it,
 * storing, finding, changing and deleting items, changing the password, and keeping the secret key
 * unlocked. Most tests share a fixture that makes a new keychain with an open handle and removes
 * the directory afterwards. Items go in through the layer's own calls and come back as one string,
 * either the data or the failing status, so a single comparison covers both outcomes. Several
 * tests edit the database with plain SQL in between and expect the next open or read to notice.
 * Tests that need a kept key depend on a kernel session keyring and skip where none can be joined.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <keyutils.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/keychain/admin.h"
#include "platform/platform.h"

namespace tulvane::platform {
namespace {

namespace fs = std::filesystem;

// What a read gives back in place of the data when it fails.
std::string failed(Status status) { return "status " + std::to_string(status); }

// SetUp creates the keychain with this password, and the fixture's read and unlock default to it,
// so a call that names no password gives the right one until a test changes it.
constexpr std::string_view password = "correct horse battery";

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A code's text is the four characters it was packed from, bytes above 0x7f
// among them (a hostile file's class need not be ASCII).
TEST(FourCharCode, TextIsWhatWasPacked) {
    EXPECT_EQ(four_char_text(generic_password_class), "genp");
    // The first character lands in the highest byte: g, e, n and p are 0x67, 0x65, 0x6e and 0x70.
    EXPECT_EQ(four_char_code("genp"), 0x67656e70u);
    // Neither z nor a space is a hex digit, so each ends the escape before it and the literal is
    // exactly four bytes.
    EXPECT_EQ(four_char_text(four_char_code("\x80z\xff ")), "\x80z\xff ");
}

// Truncates first, so nothing of a longer earlier content stays behind the new bytes.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs SQL on the keychain file behind the keychain's back.
void tamper(const fs::path& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int code = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    // The message is copied out and the connection closed before the last check, because a failing
    // ASSERT returns from the function at once and would leak both.
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(code, SQLITE_OK) << message;
}

// Gives the item of account `to` the sealed data of the item of account
// `from` (accounts of plain letters).
void move_sealed_data(const fs::path& path, std::string_view from, std::string_view to) {
    // Accounts are stored as blobs, and SQLite never counts a text value equal to a blob, so both
    // names are cast before they are compared.
    const std::string sql =
        "UPDATE items SET data = (SELECT data FROM items WHERE account = CAST('" +
        std::string(from) + "' AS BLOB)) WHERE account = CAST('" + std::string(to) + "' AS BLOB);";
    tamper(path, sql.c_str());
}

// The attributes point into the strings, which must outlive them.
std::vector<Attribute> attributes(const std::string& service, const std::string& account,
                                  const std::string& label) {
    // The lengths are byte counts without the terminator, so a name with a zero byte inside is
    // passed whole.
    return {{service_attribute, static_cast<std::uint32_t>(service.size()), service.data()},
            {account_attribute, static_cast<std::uint32_t>(account.size()), account.data()},
            {label_attribute, static_cast<std::uint32_t>(label.size()), label.data()}};
}

// Gives each test a keychain of its own. Google Test builds a new fixture object for every test,
// and SetUp makes a new directory and joins a new session keyring, so neither tampered files nor
// unlocked keys carry over. A failed ASSERT in SetUp keeps the test body from running, so tests
// use the handle without checking it.
class KeychainFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A session keyring of the test's own for unlocked keychains; where
        // the kernel refuses keyrings, unlocking keeps nothing.
        keyrings = ::keyctl_join_session_keyring(nullptr) >= 0;
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal. The directory it makes has mode 0700.
        char pattern[] = "/tmp/tulvane-keychain-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        directory = pattern;
        // Private, as a login's runtime directory: the cached key is wrapped there.
        ::setenv("XDG_RUNTIME_DIR", pattern, 1);
        path = directory / "test.keychain-db";
        // The overload with a preset is called here; the one without uses the default preset. The
        // preset sets how much memory a key derivation takes, which the test of a derivation
        // without memory counts on.
        ASSERT_EQ(create_keychain(path.c_str(), password, KdfPreset::interactive), status::success);
        ASSERT_EQ(open_keychain(path.c_str(), keychain), status::success);
    }
    // The handle is still open at this point, which Linux allows for a removed file. Symbolic
    // links are removed themselves and not followed, so the link to this same directory that one
    // test makes does no harm.
    void TearDown() override { fs::remove_all(directory); }

    // Stores an item with no trusted applications, so no secret key is needed and this works on a
    // locked keychain: sealing takes only the public key. The label doubles as the descriptor of
    // the access, so a test can later tell whether a change of label touched the descriptor.
    Status add(const std::string& service, const std::string& account, std::string_view data,
               const std::string& label = "label") {
        Access access;
        const Status made = create_access(label, {}, access);
        if (made != status::success) return made;
        Item item;
        const auto list = attributes(service, account, label);
        return create_item_from_content(generic_password_class, list,
                                        static_cast<std::uint32_t>(data.size()), data.data(),
                                        *keychain, *access, item);
    }

    // The item's data read with a password, or the failing status as text.
    std::string read(const std::string& service, const std::string& account,
                     std::string_view with_password = password) {
        // The item is looked up anew on each call, so a read sees what another handle or a direct
        // edit of the file has written since.
        Item item;
        Status result = find_generic_password(*keychain, service, account, item);
        if (result != status::success) return failed(result);
        return read(*item, with_password);
    }
    // Reads through a handle the caller already holds, for tests about what becomes of that handle
    // after its keychain, its row or the password has changed.
    static std::string read(ItemObject& item, std::string_view with_password = password) {
        std::uint32_t length = 0;
        void* data = nullptr;
        const Status result = copy_content_with_password(item, with_password, length, data);
        if (result != status::success) return failed(result);
        // The length is passed because the data may hold zero bytes, and the bytes are copied out
        // before the block is released.
        std::string bytes(static_cast<const char*>(data), length);
        free_content(data);
        // The prefix keeps data apart from failures: an item whose content happened to be the text
        // of a status would otherwise look like a failed read.
        return "data " + bytes;
    }

    // For passwords expected to be right. The status must be success even when no key was kept;
    // the outcome tells the two apart, as with a timeout of zero.
    UnlockOutcome unlock(std::string_view with_password = password) {
        UnlockOutcome outcome{};
        int error = 0;
        const Status result = unlock_keychain(*keychain, with_password, outcome, error);
        // EXPECT and not ASSERT, since a fatal assertion can only stand in a function that returns
        // void.
        EXPECT_EQ(result, status::success);
        return outcome;
    }

    // Whether SetUp could join a session keyring. Tests that need a key to stay unlocked skip when
    // it is false.
    bool keyrings = false;
    fs::path directory;
    fs::path path;
    Keychain keychain;
};

// Small secrets share one guarded block: each keeps its own bytes, however
// many are held at once (those beyond the block get blocks of their own), and
// a released one is wiped at once, before its slot is handed out again.
TEST(SecretBytes, SmallBlocksKeepTheirBytesAndAreWipedWhenReleased) {
    // No fixture has opened a keychain for this test, so the library is initialized here. The call
    // gives 0 the first time, 1 when it was done before, and a negative number only on failure.
    ASSERT_GE(sodium_init(), 0);
    std::vector<SecretBytes> held;
    // Even blocks have 32 bytes and odd ones 128: twenty of each, 3200 bytes in all. Block i is
    // filled with i + 1, so the values run from 1 to 40, none is zero, and two blocks that
    // overlapped would show it.
    for (std::size_t i = 0; i < 40; ++i) {
        held.push_back(secret_bytes(i % 2 == 0 ? 32 : 128));
        ASSERT_TRUE(held.back());
        std::memset(held.back().get(), static_cast<int>(i + 1), i % 2 == 0 ? 32 : 128);
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
        const std::size_t size = i % 2 == 0 ? 32 : 128;
        for (std::size_t b = 0; b < size; ++b) {
            ASSERT_EQ(held[i][b], static_cast<unsigned char>(i + 1)) << "block " << i;
        }
    }
    // Block 3 is an odd one, so it has 128 bytes, each holding 4. The plain pointer is kept to
    // look at the slot after the release, before another request could be given it.
    const unsigned char* released = held[3].get();
    held[3].reset();
    for (std::size_t b = 0; b < 128; ++b)
        EXPECT_EQ(released[b], 0) << b;
    // A large block and one of no size are blocks all the same.
    SecretBytes large = secret_bytes(100000);
    SecretBytes empty = secret_bytes(0);
    ASSERT_TRUE(large && empty);
    // Writes the last of the 100000 bytes, so the block has to be usable over its full length.
    large[99999] = 1;
}

TEST(KeychainStatusMessage, EveryStatusOfTheLayerHasThePlatformText) {
    const std::pair<Status, const char*> cases[] = {
        {status::item_not_found, "The specified item could not be found in the keychain."},
        {status::user_canceled, "User canceled the operation."},
        {status::duplicate_item, "The specified item already exists in the keychain."},
        {status::no_such_keychain, "The specified keychain could not be found."},
        {status::auth_failed, "The user name or passphrase you entered is not correct."},
        {status::interaction_not_allowed, "User interaction is not allowed."},
        {status::invalid_keychain, "The specified keychain is not a valid keychain file."},
        {status::internal_component, "An internal component failed."},
        {status::allocate, "Failed to allocate memory."},
        {status::io, "I/O error."},
        {status::write_permissions, "Write permissions error."},
        {status::decode, "Unable to decode the provided data."},
        {status::duplicate_keychain, "A keychain with the same name already exists."},
    };
    for (const auto& [code, text] : cases) {
        // Stops at the first code without a text, and names the code.
        ASSERT_NE(status_message(code), nullptr) << code;
        EXPECT_STREQ(status_message(code), text) << code;
    }
    // An unknown code gives null and not some general text, so a caller has to check before
    // printing.
    EXPECT_EQ(status_message(-1), nullptr);
    EXPECT_EQ(status_message(12345), nullptr);
}

TEST_F(KeychainFileTest, CreatedFileIsPrivateAndRefusesToBeMadeTwice) {
    struct stat file_status {};
    ASSERT_EQ(::stat(path.c_str(), &file_status), 0);
    // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the permissions and
    // drops only the file type, so 0600 also means that none of those three is set.
    EXPECT_EQ(file_status.st_mode & 07777, 0600u);
    // A refused creation must not change one byte of the keychain that is already there.
    const std::string before = read_file(path);
    EXPECT_EQ(create_keychain(path.c_str(), password, KdfPreset::interactive),
              status::duplicate_keychain);
    EXPECT_EQ(read_file(path), before);

    // A symbolic link at the path is never followed to create its target.
    const fs::path link = directory / "link.keychain-db";
    fs::create_symlink(directory / "target", link);
    // The target does not exist, so a creation that followed the link would succeed and leave a
    // file there. The link itself counts as the file already at the path.
    EXPECT_EQ(create_keychain(link.c_str(), password, KdfPreset::interactive),
              status::duplicate_keychain);
    EXPECT_FALSE(fs::exists(directory / "target"));
}

TEST_F(KeychainFileTest, OpenRefusesWhatIsNotAKeychainOfThisFormat) {
    const std::string keychain_bytes = read_file(path);
    const fs::path candidate = directory / "candidate";
    struct Case {
        const char* name;
        std::function<void()> make;
        Status expected;
    };
    // The cut files keep 100 bytes, the length of SQLite's header, or 4096, one page of its
    // default size. They begin like a real keychain, so the refusal has to come from what is
    // absent after that.
    const Case cases[] = {
        {"missing", [] {}, status::no_such_keychain},
        {"empty", [&] { write_file(candidate, ""); }, status::invalid_keychain},
        {"zero-filled", [&] { write_file(candidate, std::string(8192, '\0')); },
         status::invalid_keychain},
        {"header only", [&] { write_file(candidate, keychain_bytes.substr(0, 100)); },
         status::invalid_keychain},
        {"first page only", [&] { write_file(candidate, keychain_bytes.substr(0, 4096)); },
         status::invalid_keychain},
        {"text", [&] { write_file(candidate, std::string(200, 'x')); }, status::invalid_keychain},
        {"another database",
         [&] {
             // SQLite takes an empty file for a new database, so the SQL turns it into a valid one
             // that merely has none of the keychain's tables.
             write_file(candidate, "");
             tamper(candidate, "CREATE TABLE t (x); INSERT INTO t VALUES (1);");
         },
         status::invalid_keychain},
        {"another format version",
         [&] {
             fs::copy_file(path, candidate);
             // Only the version number differs from a good keychain, so nothing else can be the
             // cause of the refusal.
             tamper(candidate, "PRAGMA user_version = 3;");
         },
         status::invalid_keychain},
        {"no key material",
         [&] {
             fs::copy_file(path, candidate);
             // The table stays and only its content goes, so a check of the schema alone would not
             // notice.
             tamper(candidate, "DELETE FROM keychain;");
         },
         status::invalid_keychain},
        {"in WAL mode",
         [&] {
             fs::copy_file(path, candidate);
             // The journal mode is recorded in the file's header, so it still holds after this
             // connection is closed.
             tamper(candidate, "PRAGMA journal_mode = WAL;");
         },
         status::invalid_keychain},
        {"a directory", [&] { fs::create_directory(candidate); }, status::invalid_keychain},
        {"a symbolic link", [&] { fs::create_symlink(path, candidate); }, status::invalid_keychain},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(candidate.c_str(), 0600), 0); },
         status::invalid_keychain},
    };
    for (const Case& c : cases) {
        // Clears away what the case before left, be it a file, a directory, a link or a FIFO. The
        // first case makes nothing and counts on the path being free.
        fs::remove_all(candidate);
        c.make();
        Keychain opened;
        EXPECT_EQ(open_keychain(candidate.c_str(), opened), c.expected) << c.name;
        // The handle is set only once the open has succeeded, so after a refusal it is still null.
        EXPECT_EQ(opened, nullptr) << c.name;
    }
    Keychain opened;
    // A missing directory on the way is reported just like a missing file.
    EXPECT_EQ(open_keychain((directory / "no/such/dir/file").c_str(), opened),
              status::no_such_keychain);
}

// Put there after the keychain was opened, a journal or a log is seen by
// the database's own open of it, before a byte of it is read or written.
TEST_F(KeychainFileTest, WriteRefusesAJournalItDidNotMake) {
    // SQLite looks for these files under the database's own name with -journal or -wal added, so
    // the names must follow that of the fixture's keychain.
    const fs::path journal = directory / "test.keychain-db-journal";
    const fs::path log = directory / "test.keychain-db-wal";
    const fs::path elsewhere = directory / "elsewhere";
    // All bits but the owner's execute bit, which makes 0677: group and others may write.
    const auto open_to_all = [](const fs::path& file) {
        fs::permissions(file, fs::perms::all & ~fs::perms::owner_exec);
    };
    struct Case {
        const char* name;
        fs::path planted;
        std::string content;
        std::function<void()> plant;
    };
    // SQLite opens a log beside the file whenever one is there, whatever the
    // file's header says; an empty one it takes for none.
    const std::string frames(64, 'x');
    const Case cases[] = {
        {"a journal others can write", journal, "",
         [&] {
             write_file(journal, "");
             open_to_all(journal);
         }},
        {"a journal that is a symbolic link", journal, "",
         [&] { fs::create_symlink(elsewhere, journal); }},
        {"a log others can write", log, frames,
         [&] {
             write_file(log, frames);
             open_to_all(log);
         }},
    };
    const std::string before = read_file(path);
    for (const Case& c : cases) {
        // Emptied before each case, so the planted link has a target and a byte written through
        // the link would show when the planted path is read back.
        write_file(elsewhere, "");
        c.plant();
        EXPECT_EQ(add("service", "account", "data"), status::unsafe_permissions) << c.name;
        EXPECT_EQ(read_file(c.planted), c.content) << c.name;
        // The refusal has to come before the write: the keychain is the same, byte for byte, after
        // each case.
        EXPECT_EQ(read_file(path), before) << c.name;
        fs::remove(c.planted);
    }
    // The same handle works again once the planted files are gone, so a refusal does not spoil it
    // for later writes.
    EXPECT_EQ(add("service", "account", "data"), status::success);
}

// What is deleted is overwritten in the file: an item's attributes are kept
// in the clear.
TEST_F(KeychainFileTest, ADeletedItemLeavesNoAttributeInTheFile) {
    // Long and unusual, so that it cannot turn up among the file's bytes by chance.
    const std::string service = "a-service-name-to-forget";
    ASSERT_EQ(add(service, "someone", "x"), status::success);
    // Shows that the name can be found in the raw file while the item exists. Without this the
    // last check would prove nothing about the deletion.
    ASSERT_NE(read_file(path).find(service), std::string::npos);
    Item item;
    ASSERT_EQ(find_generic_password(*keychain, service, "someone", item), status::success);
    ASSERT_EQ(delete_item(*item), status::success);
    EXPECT_EQ(read_file(path).find(service), std::string::npos);
}

TEST_F(KeychainFileTest, ItemIsNamedByClassServiceAndAccount) {
    ASSERT_EQ(add("svc", "alice", "one"), status::success);
    // The refused item leaves the first one alone: the read below still gives its data.
    EXPECT_EQ(add("svc", "alice", "two"), status::duplicate_item);
    ASSERT_EQ(add("svc", "bob", "three"), status::success);
    ASSERT_EQ(add("svc2", "alice", "four"), status::success);
    // Bytes as given: a prefix, or the same text with a terminator, is another name.
    ASSERT_EQ(add("sv", "alice", "five"), status::success);
    // The explicit length of 4 keeps the zero byte as part of the name; built from the literal
    // alone, the string would end after three characters.
    ASSERT_EQ(add(std::string("svc\0", 4), "alice", "six"), status::success);

    EXPECT_EQ(read("svc", "alice"), "data one");
    EXPECT_EQ(read("svc", "bob"), "data three");
    EXPECT_EQ(read("svc2", "alice"), "data four");
    EXPECT_EQ(read(std::string("svc\0", 4), "alice"), "data six");
    EXPECT_EQ(read("svc", "carol"), failed(status::item_not_found));
    // Names are compared byte by byte, so letter case counts.
    EXPECT_EQ(read("SVC", "alice"), failed(status::item_not_found));
}

TEST_F(KeychainFileTest, DataRoundTripsAndNeedsThePassword) {
    // Eleven bytes that begin with a zero, so code that treated the data as a C string would store
    // or return nothing of it.
    const std::string binary("\0\xff\n plist \x01", 11);
    ASSERT_EQ(add("binary", "a", binary), status::success);
    ASSERT_EQ(add("empty", "a", ""), status::success);
    EXPECT_EQ(read("binary", "a"), "data " + binary);
    EXPECT_EQ(read("empty", "a"), "data ");
    EXPECT_EQ(read("binary", "a", "wrong"), failed(status::auth_failed));
    EXPECT_EQ(read("binary", "a", ""), failed(status::auth_failed));
}

TEST_F(KeychainFileTest, NewPasswordOpensEveryItemAndTheFirstOfTwoChangesWins) {
    ASSERT_EQ(add("svc", "a", "value"), status::success);
    const std::string_view wrong = "wrong", changed = "new", other = "other";
    // A second handle read the key material before the first changed it.
    Keychain stale;
    ASSERT_EQ(open_keychain(path.c_str(), stale), status::success);
    // A wrong old password changes nothing: the right one is still accepted on the next line.
    EXPECT_EQ(change_keychain_password(*keychain, wrong, changed), status::auth_failed);
    ASSERT_EQ(change_keychain_password(*keychain, password, changed), status::success);
    EXPECT_EQ(read("svc", "a", changed), "data value");
    EXPECT_EQ(read("svc", "a"), failed(status::auth_failed));
    // The old password still opens the stale copy, but does not overwrite
    // the change made meanwhile.
    EXPECT_EQ(change_keychain_password(*stale, password, other), status::auth_failed);
    // What the stale handle stores now is sealed to the new key pair, not
    // to the one it read at its open.
    Item item;
    // The search reads the key material again in the transaction that reads the row. That is why
    // an item found through the stale handle opens with the new password and no longer with the
    // old one.
    ASSERT_EQ(find_generic_password(*stale, "svc", "a", item), status::success);
    EXPECT_EQ(read(*item, changed), "data value");
    EXPECT_EQ(read(*item), failed(status::auth_failed));
    // No password is needed to write: the data is sealed to the public key, which is read again
    // inside the write transaction.
    ASSERT_EQ(modify_attributes_and_data(*item, {}, 7, "written"), status::success);
    Keychain reopened;
    // A fresh handle takes its key material from the file as it now is, so the reads below do not
    // lean on what either earlier handle remembers.
    ASSERT_EQ(open_keychain(path.c_str(), reopened), status::success);
    keychain = std::move(reopened);
    EXPECT_EQ(read("svc", "a", changed), "data written");
    EXPECT_EQ(read("svc", "a", other), failed(status::auth_failed));
}

TEST_F(KeychainFileTest, AnItemThatDoesNotOpenDoesNotStopANewPassword) {
    ASSERT_EQ(add("svc", "a", "value"), status::success);
    ASSERT_EQ(add("svc", "b", "other"), status::success);
    // Data moved from another item opens under no key.
    move_sealed_data(path, "a", "b");
    const std::string_view changed = "new";
    ASSERT_EQ(change_keychain_password(*keychain, password, changed), status::success);
    EXPECT_EQ(read("svc", "a", changed), "data value");
    // The status is decode and not auth_failed: the password is right, and it is the sealed data
    // that does not belong to this item.
    EXPECT_EQ(read("svc", "b", changed), failed(status::decode));
}

TEST_F(KeychainFileTest, AnOldCopyWithTheOldPasswordOpensNothingStoredAfterTheChange) {
    ASSERT_EQ(add("before", "a", "old value"), status::success);
    const fs::path copy = directory / "copy.keychain-db";
    // Taken before the change, so the copy holds the old key material together with the item
    // sealed to it.
    fs::copy_file(path, copy);
    const std::string_view changed = "new";
    ASSERT_EQ(change_keychain_password(*keychain, password, changed), status::success);
    ASSERT_EQ(add("after", "a", "new value"), status::success);
    // The file as it is now, under the key material of the copy: the old
    // password opens the old secret key, which opens nothing sealed since,
    // not even the item that was there before, sealed again.
    const std::string spliced = "ATTACH '" + copy.string() +
                                "' AS old; UPDATE keychain SET "
                                "(public_key, kdf_salt, wrap_nonce, wrapped_secret_key) = "
                                "(SELECT public_key, kdf_salt, wrap_nonce, wrapped_secret_key "
                                "FROM old.keychain);";
    // Attaching the copy lets one UPDATE carry over the public key, the salt, the nonce and the
    // wrapped key together. The old password then fits a complete old key pair.
    tamper(path, spliced.c_str());
    Keychain old_keys;
    ASSERT_EQ(open_keychain(path.c_str(), old_keys), status::success);
    keychain = std::move(old_keys);
    EXPECT_EQ(read("after", "a"), failed(status::decode));
    EXPECT_EQ(read("before", "a"), failed(status::decode));
    // The copy itself still gives what it held.
    ASSERT_EQ(open_keychain(copy.c_str(), old_keys), status::success);
    keychain = std::move(old_keys);
    EXPECT_EQ(read("before", "a"), "data old value");
}

TEST_F(KeychainFileTest, ModifyReplacesDataAndLabelAndKeepsIdentity) {
    ASSERT_EQ(add("svc", "alice", "old", "old label"), status::success);
    Item item;
    ASSERT_EQ(find_generic_password(*keychain, "svc", "alice", item), status::success);
    const std::string label = "new label";
    // Only the label is given, so service and account fall back to those the handle already has,
    // and the update keeps the item's name.
    const Attribute list[] = {
        {label_attribute, static_cast<std::uint32_t>(label.size()), label.data()}};
    ASSERT_EQ(modify_attributes_and_data(*item, list, 3, "new"), status::success);
    EXPECT_EQ(read(*item), "data new");

    std::vector<ItemRecord> records;
    ASSERT_EQ(find_items(*keychain, generic_password_class, std::nullopt, std::nullopt, records),
              status::success);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].service, "svc");
    EXPECT_EQ(records[0].account, "alice");
    EXPECT_EQ(records[0].label, "new label");
    // The descriptor was set when the item was made, from the label of that time, and a change of
    // label does not reach it.
    EXPECT_EQ(records[0].access_descriptor, "old label");
    // Not a strict comparison, since the change may follow the creation so closely that both times
    // are equal.
    EXPECT_GE(records[0].modified, records[0].created);

    // Data alone leaves the label as it is.
    ASSERT_EQ(modify_attributes_and_data(*item, {}, 5, "newer"), status::success);
    ASSERT_EQ(item_record(*item, records[0]), status::success);
    EXPECT_EQ(records[0].label, "new label");

    ASSERT_EQ(delete_item(*item), status::success);
    // The handle outlives its row. The update is run with Changes::required, so matching no row is
    // a failure and not a silent success.
    EXPECT_EQ(modify_attributes_and_data(*item, {}, 1, "x"), status::item_not_found);
    std::uint32_t length = 0;
    void* data = nullptr;
    EXPECT_EQ(copy_content_with_password(*item, password, length, data), status::item_not_found);
    EXPECT_EQ(delete_item(*item), status::item_not_found);
}

TEST_F(KeychainFileTest, CiphertextMovedToAnotherItemDoesNotOpen) {
    ASSERT_EQ(add("svc", "alice", "alice's secret"), status::success);
    ASSERT_EQ(add("svc", "bob", "bob's secret"), status::success);
    move_sealed_data(path, "alice", "bob");
    EXPECT_EQ(read("svc", "alice"), "data alice's secret");
    EXPECT_EQ(read("svc", "bob"), failed(status::decode));

    // The blob 616c696365 is the word alice in ASCII. Its data becomes a single byte, so data too
    // short ever to have been sealed must also fail as decode.
    tamper(path, "UPDATE items SET data = x'00' WHERE account = x'616c696365';");
    EXPECT_EQ(read("svc", "alice"), failed(status::decode));
}

TEST_F(KeychainFileTest, ReplacedPublicKeyShowsAtTheNextRead) {
    ASSERT_EQ(add("svc", "alice", "secret"), status::success);
    tamper(path, "UPDATE keychain SET public_key = zeroblob(32);");
    keychain.reset();
    // The open succeeds all the same; the replaced key shows only when a password is tried.
    ASSERT_EQ(open_keychain(path.c_str(), keychain), status::success);
    // The password is the right one here. The secret key it stands for no longer goes with the
    // public key in the file, and that is reported as auth_failed and not as decode.
    EXPECT_EQ(read("svc", "alice"), failed(status::auth_failed));
}

TEST_F(KeychainFileTest, OpensThroughALinkedDirectory) {
    ASSERT_EQ(add("svc", "alice", "value"), status::success);
    const fs::path linked = directory / "linked";
    // The link leads back to the directory it lies in, so the path through it names the same
    // keychain file.
    fs::create_directory_symlink(directory, linked);
    Keychain through_link;
    ASSERT_EQ(open_keychain((linked / path.filename()).c_str(), through_link), status::success);
    // The path is given back as the caller wrote it, with the link left in.
    EXPECT_EQ(keychain_path(*through_link), (linked / path.filename()).string());
    Item item;
    ASSERT_EQ(find_generic_password(*through_link, "svc", "alice", item), status::success);
    EXPECT_EQ(read(*item), "data value");
}

TEST_F(KeychainFileTest, ItemOutlivesItsKeychainHandle) {
    ASSERT_EQ(add("svc", "alice", "value"), status::success);
    Item item;
    ASSERT_EQ(find_generic_password(*keychain, "svc", "alice", item), status::success);
    // The item shares ownership of the open file with the keychain handle, so the database stays
    // open until the last of them is gone.
    keychain.reset();
    EXPECT_EQ(read(*item), "data value");
}

TEST_F(KeychainFileTest, UnknownAttributeIsRefusedNotDropped) {
    Access access;
    ASSERT_EQ(create_access("d", {}, access), status::success);
    // The rest of the request is valid, so the tag alone causes the refusal, which comes before
    // anything is written.
    const Attribute list[] = {{four_char_code("cmmt"), 1, "x"}};
    Item item;
    EXPECT_EQ(
        create_item_from_content(generic_password_class, list, 1, "x", *keychain, *access, item),
        status::internal_component);
}

TEST_F(KeychainFileTest, TrustedApplicationsAreKeptWithTheItem) {
    // create_access checks only that the path is absolute. It does not look at the file, so the
    // program need not exist here and the digest can be left zero.
    const TrustedApplication trusted[] = {{"/usr/bin/tulvane", {}}};
    Access access;
    ASSERT_EQ(create_access("d", trusted, access), status::success);
    const std::string service = "svc", account = "a", label = "l";
    const auto list = attributes(service, account, label);
    Item item;
    // Trust is written with its MAC: only with the secret key at hand.
    EXPECT_EQ(
        create_item_from_content(generic_password_class, list, 1, "x", *keychain, *access, item),
        status::interaction_not_allowed);
    if (!keyrings) GTEST_SKIP() << "the kernel refuses keyrings here";
    // The refused attempt above left no item behind, because the key is looked for before the row
    // is inserted. The same request can therefore succeed now without meeting a duplicate.
    ASSERT_EQ(unlock(), UnlockOutcome::kept);
    ASSERT_EQ(
        create_item_from_content(generic_password_class, list, 1, "x", *keychain, *access, item),
        status::success);
    ItemRecord record;
    ASSERT_EQ(item_record(*item, record), status::success);
    ASSERT_EQ(record.trusted_applications.size(), 1u);
    EXPECT_EQ(record.trusted_applications[0].path, "/usr/bin/tulvane");

    // Rewriting the data and the label keeps the access as it is.
    const Attribute relabel[] = {{label_attribute, 3, "new"}};
    // The MAC of a trust row covers the class, service, account, path and digest, but not the
    // label or the data, so this change leaves it valid.
    ASSERT_EQ(modify_attributes_and_data(*item, relabel, 1, "y"), status::success);
    ASSERT_EQ(item_record(*item, record), status::success);
    ASSERT_EQ(record.trusted_applications.size(), 1u);
    EXPECT_EQ(record.trusted_applications[0].path, "/usr/bin/tulvane");

    const TrustedApplication relative[] = {{"tulvane", {}}};
    // A relative path would name a different file depending on the current directory.
    EXPECT_EQ(create_access("d", relative, access), status::internal_component);

    // Deleting the item deletes its trust: a later item that got its row id
    // would be trusted otherwise.
    ASSERT_EQ(delete_item(*item), status::success);
    // The rows are counted over a separate connection, since the item that could have listed them
    // is gone.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT count(*) FROM trusted_applications", -1, &count, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 0);
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(count);
    sqlite3_close(db);
}

// Argon2id's memory is the one large allocation of a read: without it the
// read fails as out of memory, not as a wrong password.
TEST_F(KeychainFileTest, KeyDerivationWithoutMemoryIsAllocateFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve address space beyond any limit";
#else
    ASSERT_EQ(add("svc", "alice", "value"), status::success);
    Item item;
    // Found before the fork, so that the child has only the read left to do under the limit.
    ASSERT_EQ(find_generic_password(*keychain, "svc", "alice", item), status::success);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The limit is set in a child because it lowers the hard limit too, which an unprivileged
    // process cannot raise again; the tests that follow would be left without memory.
    if (child == 0) {
        std::ifstream statm("/proc/self/statm");
        unsigned long pages = 0;
        statm >> pages;
        // The first number in statm is the size of the whole address space in pages, which is the
        // quantity RLIMIT_AS bounds. The limit adds 16u << 20 bytes to it, or 16 MiB, a quarter of
        // what the derivation asks for.
        const auto in_use = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::getpagesize());
        // Room for the process as it is, not for 64 MiB of Argon2id.
        const rlimit limit{in_use + (16u << 20), in_use + (16u << 20)};
        // The child exits with 0 for the expected status, 1 for another and 2 when the limit could
        // not be set. Leaving through _exit means it never reaches TearDown, which would remove
        // the directory under the parent.
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
        std::uint32_t length = 0;
        void* data = nullptr;
        const Status result = copy_content_with_password(*item, password, length, data);
        ::_exit(result == status::allocate ? 0 : 1);
    }
    int wait_status = 0;
    ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
    // A child ended by a signal fails here, before an exit status it does not have is looked at.
    ASSERT_TRUE(WIFEXITED(wait_status));
    EXPECT_EQ(WEXITSTATUS(wait_status), 0);
#endif
}

TEST_F(KeychainFileTest, TimeoutIsASettingOfTheFileThatOnlyTheKeyHolderMakes) {
    std::uint32_t seconds = 0;
    ASSERT_EQ(keychain_timeout(*keychain, password, seconds), status::success);
    // A new keychain has a timeout of 300 seconds until another is set.
    EXPECT_EQ(seconds, 300u);
    // Nothing has unlocked the keychain, so without a password there is no key to check the stored
    // value's MAC with, and the call refuses to answer.
    EXPECT_EQ(keychain_timeout(*keychain, {}, seconds), status::interaction_not_allowed);
    EXPECT_EQ(set_keychain_timeout(*keychain, 60, {}), status::interaction_not_allowed);
    EXPECT_EQ(set_keychain_timeout(*keychain, 60, "wrong"), status::auth_failed);
    // The largest value 32 bits can hold, so the whole range has to survive being stored and read
    // back.
    ASSERT_EQ(set_keychain_timeout(*keychain, 4294967295u, password), status::success);
    keychain.reset();
    ASSERT_EQ(open_keychain(path.c_str(), keychain), status::success);
    ASSERT_EQ(keychain_timeout(*keychain, password, seconds), status::success);
    EXPECT_EQ(seconds, 4294967295u);

    // A value changed behind the MAC's back, of any type, or a MAC moved
    // from another value, counts for nothing: the default.
    for (const char* value : {"'4294967295'", "4294967294", "-1", "4294967296", "1.5", "NULL"}) {
        // The row keeps the MAC made for 4294967295 throughout. The cases are the same digits as
        // text, the number one below, a negative, one past the range, which cut to 32 bits would
        // be 0, a fraction and NULL.
        tamper(path,
               (std::string("UPDATE settings SET value = ") + value + " WHERE name = 'timeout';")
                   .c_str());
        EXPECT_EQ(keychain_timeout(*keychain, password, seconds), status::success) << value;
        EXPECT_EQ(seconds, 300u) << value;
    }
    // Here the value is the one that was set and only the MAC is absent, so a missing MAC must not
    // pass as a match.
    tamper(path, "UPDATE settings SET value = 4294967295, mac = NULL;");
    ASSERT_EQ(keychain_timeout(*keychain, password, seconds), status::success);
    EXPECT_EQ(seconds, 300u);
}

TEST_F(KeychainFileTest, UnlockKeepsTheSecretKeyOfThisFileOnly) {
    if (!keyrings) GTEST_SKIP() << "the kernel refuses keyrings here";
    // Creating and opening a keychain keeps no key, even though the password was given to create
    // it.
    EXPECT_FALSE(keychain_unlocked(*keychain));
    UnlockOutcome outcome{};
    int error = 0;
    EXPECT_EQ(unlock_keychain(*keychain, "wrong", outcome, error), status::auth_failed);
    EXPECT_FALSE(keychain_unlocked(*keychain));
    EXPECT_EQ(unlock(), UnlockOutcome::kept);
    EXPECT_TRUE(keychain_unlocked(*keychain));

    // A copy has the same salt and key pair but another path.
    const fs::path copy = directory / "copy.keychain-db";
    fs::copy_file(path, copy);
    Keychain copied;
    ASSERT_EQ(open_keychain(copy.c_str(), copied), status::success);
    EXPECT_FALSE(keychain_unlocked(*copied));

    // A public key replaced in the file: the cached key is not used for it.
    tamper(path, "UPDATE keychain SET public_key = zeroblob(32);");
    Keychain replaced;
    ASSERT_EQ(open_keychain(path.c_str(), replaced), status::success);
    EXPECT_FALSE(keychain_unlocked(*replaced));
    // The handle opened before the edit still goes by the public key it read then, and the cached
    // key fits that one.
    EXPECT_TRUE(keychain_unlocked(*keychain));

    ASSERT_EQ(lock_keychain(*keychain), status::success);
    EXPECT_FALSE(keychain_unlocked(*keychain));
    // Locking a keychain that is already locked is a success and not an error.
    ASSERT_EQ(lock_keychain(*keychain), status::success);
}

TEST_F(KeychainFileTest, TimeoutZeroKeepsNothingAndLocksAtOnce) {
    if (!keyrings) GTEST_SKIP() << "the kernel refuses keyrings here";
    ASSERT_EQ(unlock(), UnlockOutcome::kept);
    ASSERT_EQ(set_keychain_timeout(*keychain, 0, password), status::success);
    // Setting the timeout to zero also drops the key kept earlier, with no call to lock_keychain.
    EXPECT_FALSE(keychain_unlocked(*keychain));
    // The password is right and the call succeeds; only the outcome tells the caller that nothing
    // was kept.
    EXPECT_EQ(unlock(), UnlockOutcome::timeout_zero);
    EXPECT_FALSE(keychain_unlocked(*keychain));
    ASSERT_EQ(set_keychain_timeout(*keychain, 60, password), status::success);
    EXPECT_EQ(unlock(), UnlockOutcome::kept);
    // Takes no handle, yet the keychain held open here must be locked by it as well.
    lock_all_keychains();
    EXPECT_FALSE(keychain_unlocked(*keychain));
}

}  // namespace
}  // namespace tulvane::platform
