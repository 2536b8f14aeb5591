// The application that asks to read an item: the running executable, named
// by its absolute path and identified by the SHA-256 digest of its file.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>

namespace tulvane::platform::application {

using Digest = std::array<std::uint8_t, 32>;

// The absolute path of the running executable; empty when the system does
// not tell it.
std::string executable_path();

// The SHA-256 digest of the running executable's file: the file that runs,
// even when another one has been put at its path since. false when it
// cannot be read.
bool executable_digest(Digest& out) noexcept;

// The description under which the digest of the file in this state is
// cached: every field that a change of its contents moves.
std::string digest_cache_description(const struct stat& file);

}  // namespace tulvane::platform::application
