// The platform's face: the only header through which the system reaches the
// operating system's keychain, property-list, terminal and file services.
//
// The Linux implementation stands in for the platform's own services; a
// backend on the platform's native frameworks can sit behind the same
// declarations. Nothing here prints to standard output, ends the process or
// knows of namespaces: every operation returns its result or a status.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tulvane::platform {

// ---------------------------------------------------------------------------
// Keychain

// A keychain status: 0 on success, otherwise the platform's negative code.
using Status = std::int32_t;

namespace status {
inline constexpr Status success = 0;
inline constexpr Status io = -36;                          // I/O error
inline constexpr Status path_too_long = -37;               // a file name the system cannot take
inline constexpr Status unsafe_permissions = -54;          // others can write or own the file
inline constexpr Status write_permissions = -61;           // no permission for the file
inline constexpr Status allocate = -108;                   // out of memory
inline constexpr Status user_canceled = -128;              // the user refused
inline constexpr Status internal_component = -2070;        // a component did not deliver
inline constexpr Status auth_failed = -25293;              // wrong password
inline constexpr Status no_such_keychain = -25294;         // no file at the path
inline constexpr Status invalid_keychain = -25295;         // not a keychain file
inline constexpr Status duplicate_keychain = -25296;       // a file is already at the path
inline constexpr Status duplicate_item = -25299;           // class, service and account taken
inline constexpr Status item_not_found = -25300;           // no such item
inline constexpr Status interaction_not_allowed = -25308;  // no terminal nor dialog to ask in
inline constexpr Status decode = -26275;                   // stored data does not decode
}  // namespace status

// The platform's text for a status, or nullptr when it has none. The text is
// UTF-8 with static storage.
const char* status_message(Status status) noexcept;

constexpr std::uint32_t four_char_code(const char (&code)[5]) noexcept {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

// The four characters that four_char_code packed, first the most significant.
inline std::string four_char_text(std::uint32_t code) {
    return {static_cast<char>(code >> 24 & 0xff), static_cast<char>(code >> 16 & 0xff),
            static_cast<char>(code >> 8 & 0xff), static_cast<char>(code & 0xff)};
}

using ItemClass = std::uint32_t;
inline constexpr ItemClass generic_password_class = four_char_code("genp");

using AttributeTag = std::uint32_t;
inline constexpr AttributeTag service_attribute = four_char_code("svce");
inline constexpr AttributeTag account_attribute = four_char_code("acct");
inline constexpr AttributeTag label_attribute = four_char_code("labl");

// One attribute of an item: its bytes as given, without a terminating zero.
struct Attribute {
    AttributeTag tag;
    std::uint32_t length;
    const void* data;
};

// An application that may read an item without asking: the absolute path of
// its executable and the SHA-256 digest of that file.
struct TrustedApplication {
    std::string path;
    std::array<std::uint8_t, 32> digest;
};

// Handles. Each is released exactly once, by resetting or destroying it.
struct KeychainObject;
struct ItemObject;
struct AccessObject;
void release(KeychainObject* keychain) noexcept;
void release(ItemObject* item) noexcept;
void release(AccessObject* access) noexcept;
struct Releaser {
    template <typename Object>
    void operator()(Object* object) const noexcept {
        release(object);
    }
};
using Keychain = std::unique_ptr<KeychainObject, Releaser>;
using Item = std::unique_ptr<ItemObject, Releaser>;
using Access = std::unique_ptr<AccessObject, Releaser>;

// Opens the keychain file at an absolute path. A path with no file behind it
// is no_such_keychain at once; a file that is not a keychain is
// invalid_keychain; a file that cannot be read is write_permissions. A file
// that is not the user's, that others can write, in a directory that anyone
// else can write, under one that others can write without the sticky bit, or
// beside a journal that is not the user's own private file is
// unsafe_permissions; a path longer than the database takes
// (max_keychain_path_length, with its directories resolved) is path_too_long.
Status open_keychain(const char* path, Keychain& out);

// The longest keychain path, in bytes, with its directories resolved: the
// longest name the database opens, less its rollback journal's suffix.
inline constexpr std::size_t max_keychain_path_length = 504;

// Longest keychain password the terminal prompts take, without the terminator.
inline constexpr std::size_t max_password_length = 1023;

// A keychain's password is asked this many times at most, at a read and at
// an unlock alike, and each wrong answer is told in these words.
inline constexpr int password_attempts = 3;
inline constexpr std::string_view password_not_correct = "The password is not correct.";
// The two questions for the password of a keychain being made.
inline constexpr const char* new_keychain_password_prompt = "password for new keychain: ";
inline constexpr const char* retype_keychain_password_prompt = "retype password for new keychain: ";

// Makes a new, empty keychain file at an absolute path, locked with the
// password (1 to max_password_length bytes), and any missing directories
// above it with mode 0700: duplicate_keychain when anything is already at
// the path; a directory that cannot be made is write_permissions or
// no_such_keychain, as opening fails.
Status create_keychain(const char* path, std::span<const char> password);

// Finds the generic password with exactly this service and account. Asks for
// nothing: attributes are readable without the keychain's password.
Status find_generic_password(KeychainObject& keychain, std::string_view service,
                             std::string_view account, Item& out);

// Copies the item's data. This is the read the user is asked to allow at the
// controlling terminal, or without one in the desktop's dialog (open_pinentry):
// user_canceled when refused, auth_failed after password_attempts wrong
// passwords, interaction_not_allowed with neither a terminal nor a dialog to
// ask in. purpose is what the reader will do with the data, in its own words
// (one line, a sentence): the question shows it, escaped, below the item and
// the keychain; an empty one shows nothing. The copy is released with
// free_content, which wipes it. before_asking, when given, is called once
// just before the user is asked.
Status copy_content(ItemObject& item, std::string_view purpose, std::uint32_t& length, void*& data,
                    const std::function<void()>& before_asking = {});
void free_content(void* data) noexcept;

// Replaces the item's data and sets the listed attributes; the item's class,
// service, account and access are otherwise kept.
Status modify_attributes_and_data(ItemObject& item, std::span<const Attribute> attributes,
                                  std::uint32_t length, const void* data);

// Makes an access object: the descriptor names it, and only the listed
// applications read an item made with it without asking.
Status create_access(std::string_view descriptor,
                     std::span<const TrustedApplication> trusted_applications, Access& out);

// Creates an item of the class with the attributes (service, account, label),
// the data and the access. A second item of the same class, service and
// account is duplicate_item. out may be left empty by a caller that does not
// want the item.
Status create_item_from_content(ItemClass item_class, std::span<const Attribute> attributes,
                                std::uint32_t length, const void* data, KeychainObject& keychain,
                                AccessObject& access, Item& out);

// The services of the generic passwords of the account, in no particular
// order. Attributes only: asks for nothing and decrypts nothing.
Status find_generic_password_services(KeychainObject& keychain, std::string_view account,
                                      std::vector<std::string>& out);

// Removes the item from its keychain; the handle stays to be released.
Status delete_item(ItemObject& item);

// ---------------------------------------------------------------------------
// Property lists
//
// Pure functions from bytes to a value tree and back. The readers accept any
// input: what is not a well-formed property list is a decode failure, never
// a crash.

namespace plist {

struct Value;

struct Null {};
struct Boolean {
    bool value;
};
// Integers of up to 16 bytes, as 128-bit two's complement.
struct Integer {
    std::int64_t high;
    std::uint64_t low;
};
struct Real {
    double value;
};
// Seconds since 2001-01-01 00:00:00 UTC.
struct Date {
    double seconds;
};
struct Data {
    std::string bytes;
};
// Always UTF-8, whatever the encoding in the file.
struct String {
    std::string text;
};
struct Uid {
    std::uint64_t value;
};
struct Array {
    std::vector<Value> items;
};
struct Set {
    std::vector<Value> items;
};
// Entries in file order. Keys are primitive objects (not always strings);
// a collection as a key is a decode failure.
struct DictionaryEntry;
struct Dictionary {
    std::vector<DictionaryEntry> entries;
};

struct Value {
    std::variant<Null, Boolean, Integer, Real, Date, Data, String, Uid, Array, Set, Dictionary>
        object;
};

struct DictionaryEntry {
    Value key;
    Value value;
};

// Reads a binary ("bplist00") or XML property list; nullopt when the bytes
// are neither, or are malformed.
std::optional<Value> decode(std::span<const std::uint8_t> bytes);

// Writes a dictionary of string keys (UTF-8) and data values in the binary
// format version 1.0. false when a key is not valid UTF-8.
bool encode_binary_dictionary(const std::map<std::string, std::string>& entries, std::string& out);

}  // namespace plist

// Well-formed UTF-8, as the property lists' strings are: no overlong forms,
// no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// ---------------------------------------------------------------------------
// The process

// Makes the process not dumpable (no core file; no ptrace or /proc/PID/mem
// for the user's other processes) and its soft core limit 0, and checks that
// the kernel says so. Called first in main, before anything is read. false
// on failure, with errno set (EPERM when the change did not take).
bool protect_process() noexcept;

// Gives back the soft core limit the process started with, for the program
// it is about to exec, which the kernel makes dumpable again by itself. true
// when there is nothing to give back. false on failure, with errno set.
bool restore_core_limit() noexcept;

// ---------------------------------------------------------------------------
// Terminal and files

// Reads a line from the controlling terminal with echo off, after writing
// the prompt there; standard input is never used. The terminal's line editor
// is off too, as it keeps no more than 4095 bytes of a line: its erase, word
// erase, kill, literal next and end of file are done by the read itself, as
// the terminal's settings name them. Returns buffer, holding at most size - 1
// bytes and a terminating zero (an entry longer than that is cut there, and
// stays so whatever is erased after, short of a kill), or nullptr when there
// is no controlling terminal, the read fails, or end of file comes before
// anything was typed. A signal that ends or stops the process gives the
// terminal back first; a process stopped and continued is asked again.
char* read_passphrase(const char* prompt, char* buffer, std::size_t size) noexcept;

// Whether the process has a controlling terminal to ask at.
bool has_controlling_terminal() noexcept;

// Writes the text to the controlling terminal: a notice that is no prompt.
// false when there is no controlling terminal, and nothing was written.
bool write_terminal(std::string_view text) noexcept;

// Writes the prompt to the controlling terminal and reads one line there, as
// the terminal echoes it: a short answer to a question, in lower case, of
// which only the first few bytes are kept. false at end of input, which an
// empty line is not: read_passphrase cannot tell the two apart.
bool read_terminal_answer(std::string_view prompt, std::string& out);

// The text as it may reach a terminal: every byte or character that the
// terminal would act on instead of showing becomes '?'. That is the C0
// controls and DEL, the C1 controls (U+0080 to U+009F, and the bytes 0x80 to
// 0x9F outside a valid UTF-8 sequence, which an 8-bit terminal takes as C1),
// and the bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069), which reorder what follows them. Anything else
// passes as it is, valid UTF-8 or not.
std::string printable(std::string_view text);

// Writes all of text to the descriptor, again after a signal; stops at the
// first error.
void write_all(int fd, std::string_view text) noexcept;

// Whoever may change a directory on a file's way may put a file of their own
// in its place. The rule for the directories of a path without links (as
// realpath gives it): each belongs to root or the user and no one else can
// write it, except that a directory further up may be open to others when
// it is sticky (like /tmp, where only an entry's owner may remove or rename
// it); the directory that holds the file may be written by no one else at
// all, sticky or not. The keychain file and the login program both stand on
// it.
enum class PlaceVerdict {
    safe,
    unsafe,  // offending names the first directory (or file) at fault
    failed,  // a directory could not be looked at; errno says why
};
PlaceVerdict check_directories(const std::string& resolved, std::string* offending) noexcept;

// A program to run as one only root or the user could have put there: path
// resolved, the file a regular file of root's or the user's that no one else
// can write, in directories that check_directories accepts. resolved is the
// path to run: nothing on its way can change after the check.
PlaceVerdict check_program(const std::string& path, std::string& resolved,
                           std::string& offending) noexcept;

// Creates the directory at path with any missing parent directories, each
// made with mode. An existing directory is accepted. false on failure, with
// errno set.
bool create_directories(const std::string& path, mode_t mode) noexcept;

// ---------------------------------------------------------------------------
// The desktop session's dialog (pinentry)

// A conversation with the pinentry program: the dialog in which a process
// without a controlling terminal asks. Closing it ends the program.
struct PinentryConversation;
struct ClosePinentry {
    void operator()(PinentryConversation* conversation) const noexcept;
};
using Pinentry = std::unique_ptr<PinentryConversation, ClosePinentry>;

// The pinentry program a dialog starts: the one TULVANE_PINENTRY names,
// /usr/bin/pinentry when it is unset or empty, and none (an empty string)
// when it names a relative path.
std::string pinentry_program();

// Starts the program, without a dialog, and asks for its version and its
// flavor (the toolkit it shows its dialog with, then what it falls back to,
// as "gtk2:curses"): interaction_not_allowed when it cannot be started or
// does not answer in time.
Status pinentry_info(const std::string& program, std::string& version, std::string& flavor);

// Starts the program that pinentry_program names, with title as its
// windows' title, when the environment names a graphical session (DISPLAY
// or WAYLAND_DISPLAY): interaction_not_allowed when it names none or there
// is no program to start. Each question is closed after two minutes; a
// program that has not answered a few seconds later is ended, as is one that
// does not end when the conversation is closed.
Status open_pinentry(std::string_view title, Pinentry& out);

// Asks in the dialog for a password below the description, showing error
// above it when not empty. The answer goes to buffer, at most size - 1 bytes
// and a terminating zero. user_canceled when the dialog is cancelled or
// closed, times out, or the program ends.
Status pinentry_password(PinentryConversation& dialog, std::string_view description,
                         std::string_view error, char* buffer, std::size_t size);

// Asks in the dialog with two buttons, labelled ok and cancel (an underscore
// marks a label's keyboard accelerator): true only when ok was pressed;
// cancel, closing, a timeout, any other answer and the program's end are
// all false.
bool pinentry_confirm(PinentryConversation& dialog, std::string_view description,
                      std::string_view ok, std::string_view cancel);

}  // namespace tulvane::platform
