// Shared between the two readers of the property-list codec; not part of
// the platform's face.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/platform.h"

namespace tulvane::platform::plist {

// Deepest nesting of collections either reader builds. Reading and freeing a
// value tree recurse once per level, so this bounds the stack a hostile file
// can take; real stores are one level deep.
inline constexpr std::size_t max_depth = 512;

std::optional<Value> decode_binary(std::span<const std::uint8_t> bytes);
std::optional<Value> decode_xml(std::span<const std::uint8_t> bytes);

}  // namespace tulvane::platform::plist
