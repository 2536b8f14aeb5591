// The unlocked state of keychains: small secrets kept for a while in the
// kernel's key retention service, as keys of type "user" in the session
// keyring that only their possessors may view, read, search, write or
// change. Nothing here is needed for a keychain to work: where the kernel
// refuses keyrings, nothing is kept and every lookup finds nothing.
#pragma once

#include <cstdint>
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
};

// Copies the payload of the key with this description into out. false when
// there is no such key (never kept, expired, removed, keyrings refused) or
// its payload is not exactly out's size; out is then all zeros.
bool load(const std::string& description, std::span<unsigned char> out) noexcept;

// Keeps the payload under the description for timeout seconds (at least 1)
// from now, replacing a key with the same description.
Kept keep(const std::string& description, std::span<const unsigned char> payload,
          std::uint32_t timeout, int& error) noexcept;

// Sets the key's remaining time to timeout seconds from now; 0 removes it.
// false when there is no such key.
bool set_timeout(const std::string& description, std::uint32_t timeout) noexcept;

// Removes the key; false when there was none.
bool remove(const std::string& description) noexcept;

// The session keyring's name as the kernel describes it ("_ses" for one
// made at a login, "_uid_ses.UID" for the user's default one). false where
// there is none to use, with the error number given back.
bool session_keyring_name(std::string& out, int& error) noexcept;

// Removes every key of the session keyring whose description begins with
// prefix; the number removed.
int remove_all(std::string_view prefix) noexcept;

}  // namespace tulvane::platform::keyring
