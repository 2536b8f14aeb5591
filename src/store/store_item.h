// A namespace's store: one generic-password item whose data is a property
// list dictionary from variable name to value bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace tulvane {

using StoreDictionary = std::map<std::string, std::string>;

// The longest value set accepts and run exports: 2^18 bytes.
inline constexpr std::size_t max_value_length = 262144;

// The longest string of the environment that the kernel gives a program,
// NAME=VALUE and its terminating zero. Linux refuses a longer one at exec
// (MAX_ARG_STRLEN: 32 pages of 4 KiB), whatever room the whole environment
// has; elsewhere no such limit comes before max_value_length.
#ifdef __linux__
inline constexpr std::size_t max_environment_string_length = 131072;
#else
inline constexpr std::size_t max_environment_string_length = SIZE_MAX;
#endif

// The one rule for a value that run exports: one line of at most
// max_value_length bytes, without zero bytes (the environment could not hold
// them) nor line feeds or carriage returns. A store written elsewhere may
// hold more than a command can be given; exec says so.
bool is_storable_value(std::string_view value) noexcept;

// The rule for what set and import store under a name: a storable value that
// a command can be given, NAME=VALUE within max_environment_string_length.
bool is_storable_entry(std::string_view name, std::string_view value) noexcept;

// Overwrites the bytes with zeros, by writes that are not optimised away:
// for a value, or an encoded store, about to be released or replaced.
void wipe(std::string& bytes) noexcept;
void wipe(StoreDictionary& dictionary) noexcept;

// Opens the keychain file the command works on. The path must be absolute
// (keychain=login_unavailable); a failed open ends with its status line.
platform::Keychain open_keychain_or_fail(const char* path);

// The login name of the real user, from the user database only.
std::string account_name();

std::string store_service(std::string_view namespace_name);  // "tulvane.NS"
std::string store_label(std::string_view namespace_name);    // "Tulvane: NS"

// Finds, reads (the read the user may be asked to allow, told what it is
// for by purpose) and validates the store. item holds the store's item on
// return; it is empty when the store was missing and create_if_missing let
// that pass, with an empty dictionary. before_asking is called just before
// the user is asked, if that comes.
StoreDictionary load_store(platform::KeychainObject& keychain, const std::string& service,
                           const std::string& account, platform::Item& item, bool create_if_missing,
                           std::string_view purpose,
                           const std::function<void()>& before_asking = {});

// Encodes the dictionary and writes it into the item, or into a new item
// trusting no application when there is none. Releases item.
void write_store(platform::KeychainObject& keychain, platform::Item item,
                 const std::string& service, const std::string& account, const std::string& label,
                 const StoreDictionary& dictionary);

}  // namespace tulvane
