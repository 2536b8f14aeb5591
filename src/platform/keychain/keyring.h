// The unlocked state of keychains: small secrets kept for a while in the
// kernel's key retention service, as keys of type "user" in the session
// keyring that only their possessors may view, read, search, write or
// change. Nothing here is needed for a keychain to work: where the kernel
// refuses keyrings, nothing is kept and every lookup finds nothing.
//
// The session keyring is the one the process has, or, for a process without
// one of its own (a cron job, a service, anything started outside a login),
// the user's session keyring, which the kernel hands every such process of
// the user: keys are kept where the processes that come after look for them.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tulvane::platform::keyring {

// Every key kept here is described by a text that begins with this.
inline constexpr std::string_view description_prefix = "tulvane:";

enum class Kept {
    kept,
    unavailable,  // the kernel refuses keyrings (EPERM, ENOSYS): nothing is kept
    failed,       // another error, in the error number given back
    unreachable,  // kept where a later lookup would not find it: removed again
};

// Copies the payload of the key with this description into out, and gives
// the key's serial number. false when there is no such key (never kept,
// expired, removed, keyrings refused) or its payload is not exactly out's
// size; out is then all zeros.
bool load(const std::string& description, std::span<unsigned char> out,
          std::int32_t& serial) noexcept;
bool load(const std::string& description, std::span<unsigned char> out) noexcept;

// Writes the payload of a key into out, given the serial number of the key
// it goes into: a payload that names its key tells a copy put into another
// key. false when no payload could be made; nothing is kept then.
using Seal = std::function<bool(std::int32_t serial, std::span<unsigned char> out)>;

// Keeps a payload of length bytes, made by seal, under the description for
// timeout seconds (at least 1) from now, replacing a key with the same
// description; then checks that a lookup finds it there.
Kept keep(const std::string& description, std::size_t length, const Seal& seal,
          std::uint32_t timeout, int& error) noexcept;
// The same for a payload that names no key.
Kept keep(const std::string& description, std::span<const unsigned char> payload,
          std::uint32_t timeout, int& error) noexcept;

// Sets the key's remaining time to timeout seconds from now; 0 removes it.
// false when there is no such key.
bool set_timeout(const std::string& description, std::uint32_t timeout) noexcept;

// Removes the key; false when there was none.
bool remove(const std::string& description) noexcept;

// The keyring that keys are kept in and looked up in, as the kernel
// describes it ("_ses" for one made at a login, "_uid_ses.UID" for the
// user's session keyring), and whether it is the user's session keyring,
// shared by every process of the user without a session keyring of its own.
// false where there is none to use, with the error number given back.
bool session_keyring_name(std::string& out, bool& user_session, int& error) noexcept;

// Removes every key of the session keyring whose description begins with
// prefix; the number removed.
int remove_all(std::string_view prefix) noexcept;

}  // namespace tulvane::platform::keyring
