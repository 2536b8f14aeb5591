// The one decoder of UTF-8, shared by the property-list codec and the
// terminal; inline, so that the codec still links nothing of the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tulvane::platform {

// One code point of strict UTF-8 at text[i], i moved past it: overlong
// forms, surrogates and code points past U+10FFFF are refused.
inline bool next_code_point(std::string_view text, std::size_t& i, std::uint32_t& cp) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1Fu;
        min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0Fu;
        min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07u;
        min = 0x10000;
    } else {
        return false;
    }
    if (extra > text.size() - i - 1) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return false;
        cp = cp << 6 | (next & 0x3Fu);
    }
    i += extra + 1;
    return cp >= min && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
}

}  // namespace tulvane::platform
