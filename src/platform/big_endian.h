// The one coder of big-endian integers, shared by the keychain's file and
// header, its unlocked state and row MACs, and the property-list codec;
// inline, so that the codec still links nothing of the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tulvane::platform {

// The unsigned integer in the size bytes (1 to 8) at p. Unrolled for the
// sizes of the codec's references and offsets: a large store reads millions.
inline std::uint64_t get_big_endian(const unsigned char* p, std::size_t size) noexcept {
    switch (size) {
        case 1:
            return p[0];
        case 2:
            return static_cast<std::uint64_t>(p[0] << 8 | p[1]);
        default: {
            std::uint64_t value = 0;
            for (std::size_t i = 0; i < size; ++i)
                value = value << 8 | p[i];
            return value;
        }
    }
}

// Writes the low size bytes of value at p, most significant first, and
// returns the byte after them.
template <typename Byte>
inline Byte* put_big_endian(Byte* p, std::uint64_t value, std::size_t size) noexcept {
    static_assert(sizeof(Byte) == 1);
    for (std::size_t i = size; i-- > 0;)
        *p++ = static_cast<Byte>(value >> (8 * i) & 0xFF);
    return p;
}

inline std::string big_endian_bytes(std::uint64_t value, std::size_t size) {
    std::string out(size, '\0');
    put_big_endian(out.data(), value, size);
    return out;
}

}  // namespace tulvane::platform
