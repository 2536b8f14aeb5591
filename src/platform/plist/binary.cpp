// Binary property lists, format version 1.0 ("bplist00"): a reader for every
// object type and a writer for the dictionaries the system stores.
//
// Layout: an 8-byte header, the object table, the offset table (one
// big-endian offset per object) and a 32-byte trailer. Objects refer to each
// other by index into the offset table.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/big_endian.h"
#include "platform/platform.h"
#include "platform/plist/internal.h"
#include "platform/utf8.h"

namespace tulvane::platform::plist {
namespace {

constexpr std::string_view magic = "bplist00";
// The platform's reader takes any version byte after "bplist0".
constexpr std::size_t magic_checked = 7;
constexpr std::size_t header_size = 8;
constexpr std::size_t trailer_size = 32;

// The high nibble of a marker is the object's type; for sized types the low
// nibble is the length, or 0xF when an integer object with the length
// follows.
constexpr unsigned type_simple = 0x0;
constexpr unsigned type_integer = 0x1;
constexpr unsigned type_real = 0x2;
constexpr unsigned type_date = 0x3;
constexpr unsigned type_data = 0x4;
constexpr unsigned type_ascii = 0x5;
constexpr unsigned type_utf16 = 0x6;
constexpr unsigned type_uid = 0x8;
constexpr unsigned type_array = 0xA;
constexpr unsigned type_set = 0xC;
constexpr unsigned type_dictionary = 0xD;
constexpr unsigned length_follows = 0xF;

constexpr std::uint8_t marker_null = 0x00;
constexpr std::uint8_t marker_false = 0x08;
constexpr std::uint8_t marker_true = 0x09;
constexpr std::uint8_t marker_fill = 0x0F;
constexpr std::uint8_t marker_date = 0x33;

double read_double(const std::uint8_t* p) { return std::bit_cast<double>(get_big_endian(p, 8)); }

double read_float(const std::uint8_t* p) {
    return static_cast<double>(
        std::bit_cast<float>(static_cast<std::uint32_t>(get_big_endian(p, 4))));
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A lone or reversed surrogate is refused: it has no UTF-8 form, and the
// system hands every string on as UTF-8.
bool utf16be_to_utf8(const std::uint8_t* p, std::uint64_t units, std::string& out) {
    out.reserve(units);
    for (std::uint64_t i = 0; i < units; ++i) {
        auto unit = static_cast<std::uint32_t>(get_big_endian(p + 2 * i, 2));
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            if (unit > 0xDBFF || i + 1 == units) return false;
            ++i;
            const auto low = static_cast<std::uint32_t>(get_big_endian(p + 2 * i, 2));
            if (low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
    }
    return true;
}

struct Reader {
    const std::uint8_t* bytes;
    std::uint64_t offset_size;
    std::uint64_t ref_size;
    std::uint64_t object_count;
    // Start of the offset table: every object lies in [header_size, table_start).
    std::uint64_t table_start;
    // 1 while a collection's members are being read: reaching it again is a cycle.
    std::vector<std::uint8_t> open;
    // Bytes the decoded tree may still take. An object reachable along many
    // paths is copied for each, so a small file of shared collections could
    // otherwise expand without bound.
    std::size_t budget;
};

bool charge(Reader& r, std::uint64_t cost) {
    if (cost > r.budget) return false;
    r.budget -= static_cast<std::size_t>(cost);
    return true;
}

std::uint64_t object_offset(const Reader& r, std::uint64_t ref) {
    return get_big_endian(r.bytes + r.table_start + ref * r.offset_size,
                          static_cast<std::size_t>(r.offset_size));
}

// Reads the length of a sized object whose marker is at pos - 1; pos moves
// past it.
bool read_length(const Reader& r, std::uint8_t marker, std::uint64_t& pos, std::uint64_t& length) {
    if ((marker & 0xF) != length_follows) {
        length = marker & 0xFu;
        return true;
    }
    if (pos >= r.table_start) return false;
    const std::uint8_t int_marker = r.bytes[pos++];
    if (int_marker >> 4 != type_integer || (int_marker & 0xF) > 3) return false;
    const std::uint64_t size = std::uint64_t{1} << (int_marker & 0xF);
    if (size > r.table_start - pos) return false;
    length = get_big_endian(r.bytes + pos, static_cast<std::size_t>(size));
    pos += size;
    // An 8-byte integer is signed: a negative length.
    return length <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

bool is_collection_marker(std::uint8_t marker) {
    const unsigned type = marker >> 4;
    return type == type_array || type == type_set || type == type_dictionary;
}

bool read_object(Reader& r, std::uint64_t ref, std::size_t depth, Value& out);

bool read_ref(const Reader& r, std::uint64_t pos, std::uint64_t& ref) {
    ref = get_big_endian(r.bytes + pos, static_cast<std::size_t>(r.ref_size));
    return ref < r.object_count;
}

bool read_members(Reader& r, std::uint64_t pos, std::uint64_t count, std::size_t depth,
                  std::vector<Value>& items) {
    items.resize(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i, pos += r.ref_size) {
        std::uint64_t member = 0;
        if (!read_ref(r, pos, member)) return false;
        if (!read_object(r, member, depth + 1, items[static_cast<std::size_t>(i)])) return false;
    }
    return true;
}

bool read_dictionary(Reader& r, std::uint64_t pos, std::uint64_t count, std::size_t depth,
                     Dictionary& out) {
    out.entries.resize(static_cast<std::size_t>(count));
    const std::uint64_t values = pos + count * r.ref_size;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t key = 0;
        std::uint64_t value = 0;
        if (!read_ref(r, pos + i * r.ref_size, key)) return false;
        if (!read_ref(r, values + i * r.ref_size, value)) return false;
        if (is_collection_marker(r.bytes[object_offset(r, key)])) return false;
        auto& entry = out.entries[static_cast<std::size_t>(i)];
        if (!read_object(r, key, depth + 1, entry.key)) return false;
        if (!read_object(r, value, depth + 1, entry.value)) return false;
    }
    return true;
}

bool read_object(Reader& r, std::uint64_t ref, std::size_t depth, Value& out) {
    if (depth > max_depth || !charge(r, sizeof(Value))) return false;
    std::uint64_t pos = object_offset(r, ref);
    const std::uint8_t marker = r.bytes[pos++];
    const unsigned type = marker >> 4;
    const unsigned low = marker & 0xFu;
    // Bytes left for this object's body before the offset table.
    const auto fits = [&](std::uint64_t size) { return size <= r.table_start - pos; };

    switch (type) {
        case type_simple:
            switch (marker) {
                // Fill is padding and carries no value; it reads as null.
                case marker_null:
                case marker_fill:
                    out.object = Null{};
                    return true;
                case marker_false:
                    out.object = Boolean{false};
                    return true;
                case marker_true:
                    out.object = Boolean{true};
                    return true;
                default:
                    return false;
            }
        case type_integer: {
            if (low > 4) return false;
            const std::uint64_t size = std::uint64_t{1} << low;
            if (!fits(size)) return false;
            const std::uint8_t* p = r.bytes + pos;
            Integer value{0, 0};
            if (size == 16) {
                value.high = static_cast<std::int64_t>(get_big_endian(p, 8));
                value.low = get_big_endian(p + 8, 8);
            } else {
                value.low = get_big_endian(p, static_cast<std::size_t>(size));
                // 1, 2 and 4 bytes are unsigned, 8 bytes signed.
                if (size == 8 && value.low >> 63) value.high = -1;
            }
            out.object = value;
            return true;
        }
        case type_real:
            if (low == 2 && fits(4)) {
                out.object = Real{read_float(r.bytes + pos)};
                return true;
            }
            if (low == 3 && fits(8)) {
                out.object = Real{read_double(r.bytes + pos)};
                return true;
            }
            return false;
        case type_date:
            if (marker != marker_date || !fits(8)) return false;
            out.object = Date{read_double(r.bytes + pos)};
            return true;
        case type_data:
        case type_ascii: {
            std::uint64_t length = 0;
            if (!read_length(r, marker, pos, length) || !fits(length) || !charge(r, length)) {
                return false;
            }
            const auto* p = reinterpret_cast<const char*>(r.bytes + pos);
            const auto n = static_cast<std::size_t>(length);
            if (type == type_data) {
                out.object.emplace<Data>().bytes.assign(p, n);
                return true;
            }
            if (std::any_of(p, p + n,
                            [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
                return false;
            }
            out.object.emplace<String>().text.assign(p, n);
            return true;
        }
        case type_utf16: {
            std::uint64_t units = 0;
            if (!read_length(r, marker, pos, units) || units > (r.table_start - pos) / 2 ||
                !charge(r, 3 * units)) {
                return false;
            }
            String value;
            if (!utf16be_to_utf8(r.bytes + pos, units, value.text)) return false;
            out.object = std::move(value);
            return true;
        }
        case type_uid: {
            const std::uint64_t size = low + 1u;
            if (size > 8 || !fits(size)) return false;
            out.object = Uid{get_big_endian(r.bytes + pos, static_cast<std::size_t>(size))};
            return true;
        }
        case type_array:
        case type_set:
        case type_dictionary: {
            std::uint64_t count = 0;
            if (!read_length(r, marker, pos, count)) return false;
            const std::uint64_t refs_per_member = type == type_dictionary ? 2 : 1;
            const std::uint64_t room = (r.table_start - pos) / r.ref_size / refs_per_member;
            if (count > room || !charge(r, count * refs_per_member * sizeof(Value))) return false;
            if (r.open[ref]) return false;
            r.open[ref] = 1;
            bool ok = false;
            if (type == type_dictionary) {
                Dictionary value;
                ok = read_dictionary(r, pos, count, depth, value);
                out.object = std::move(value);
            } else if (type == type_array) {
                Array value;
                ok = read_members(r, pos, count, depth, value.items);
                out.object = std::move(value);
            } else {
                Set value;
                ok = read_members(r, pos, count, depth, value.items);
                out.object = std::move(value);
            }
            r.open[ref] = 0;
            return ok;
        }
        default:
            return false;
    }
}

// Smallest of 1, 2, 4 or 8 bytes that holds every value below limit.
std::uint8_t size_for(std::uint64_t limit) {
    if (limit < std::uint64_t{1} << 8) return 1;
    if (limit < std::uint64_t{1} << 16) return 2;
    if (limit < std::uint64_t{1} << 32) return 4;
    return 8;
}

// A sized object's marker: the length in the low nibble, or 0xF and the
// length as the smallest integer object.
std::uint64_t marker_size(std::uint64_t length) {
    return length < length_follows ? 1 : 2 + size_for(length);
}

void put_marker(char*& p, unsigned type, std::uint64_t length) {
    if (length < length_follows) {
        *p++ = static_cast<char>(type << 4 | length);
        return;
    }
    *p++ = static_cast<char>(type << 4 | length_follows);
    const std::uint8_t size = size_for(length);
    *p++ = static_cast<char>(type_integer << 4 | static_cast<unsigned>(std::countr_zero(size)));
    p = put_big_endian(p, length, size);
}

// The length of a key in UTF-16 code units, 0 when it is ASCII and is
// written as it is; false when it is not UTF-8.
bool utf16_units(std::string_view text, std::uint64_t& units) {
    units = 0;
    if (std::none_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return true;
    }
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        if (!next_code_point(text, i, cp)) return false;
        units += cp >= 0x10000 ? 2 : 1;
    }
    return true;
}

void put_utf16be(char*& p, std::string_view text) {
    const auto unit = [&p](std::uint32_t u) { p = put_big_endian(p, u, 2); };
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        next_code_point(text, i, cp);
        if (cp >= 0x10000) {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
}

using Entry = std::pair<const std::string, std::string>;

// Equal values share one object, numbered in order of first appearance.
// One flat open-addressing table; a slot keeps the high half of the hash so
// that values are compared only on a likely match. In a large store every
// probe would wait on memory, so the slot of a later entry is fetched ahead.
std::vector<const std::string*> distinct_values(const std::vector<const Entry*>& entries,
                                                std::vector<std::uint32_t>& index) {
    struct Slot {
        std::uint32_t tag;
        std::uint32_t id;  // distinct index + 1; 0 when free
    };
    const std::size_t n = entries.size();
    const std::size_t mask = std::bit_ceil(2 * n + 1) - 1;
    std::vector<Slot> slots(mask + 1, Slot{0, 0});
    std::vector<const std::string*> distinct;
    index.resize(n);
    // Hashes of the next entries, in a ring: entry i's at i % ahead.
    constexpr std::size_t ahead = 16;
    std::size_t hashes[ahead];
    const auto hash_of = [&entries](std::size_t i) {
        return std::hash<std::string_view>{}(entries[i]->second);
    };
    for (std::size_t i = 0; i < std::min(n, ahead); ++i)
        hashes[i] = hash_of(i);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t hash = hashes[i % ahead];
        if (i + ahead < n) {
            hashes[i % ahead] = hash_of(i + ahead);
            __builtin_prefetch(&slots[hashes[i % ahead] & mask]);
        }
        const std::string& value = entries[i]->second;
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        std::size_t s = hash & mask;
        while (slots[s].id != 0 && (slots[s].tag != tag || *distinct[slots[s].id - 1] != value)) {
            s = (s + 1) & mask;
        }
        if (slots[s].id == 0) {
            distinct.push_back(&value);
            slots[s] = Slot{tag, static_cast<std::uint32_t>(distinct.size())};
        }
        index[i] = slots[s].id - 1;
    }
    return distinct;
}

}  // namespace

std::optional<Value> decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= magic_checked &&
        std::memcmp(bytes.data(), magic.data(), magic_checked) == 0) {
        return decode_binary(bytes);
    }
    return decode_xml(bytes);
}

std::optional<Value> decode_binary(std::span<const std::uint8_t> bytes) {
    // The smallest file: header, a one-byte object, its one-byte offset, trailer.
    if (bytes.size() < header_size + 2 + trailer_size) return std::nullopt;
    if (std::memcmp(bytes.data(), magic.data(), magic_checked) != 0) return std::nullopt;
    const std::uint8_t* trailer = bytes.data() + bytes.size() - trailer_size;
    Reader r{};
    r.bytes = bytes.data();
    r.offset_size = trailer[6];
    r.ref_size = trailer[7];
    r.object_count = get_big_endian(trailer + 8, 8);
    const std::uint64_t top = get_big_endian(trailer + 16, 8);
    r.table_start = get_big_endian(trailer + 24, 8);

    if (r.offset_size < 1 || r.offset_size > 8 || r.ref_size < 1 || r.ref_size > 8) {
        return std::nullopt;
    }
    if (r.object_count < 1 || top >= r.object_count) return std::nullopt;
    const std::uint64_t length = bytes.size();
    if (r.table_start < header_size + 1 || r.table_start > length - trailer_size) {
        return std::nullopt;
    }
    // The offset table fills exactly the space between the objects and the
    // trailer (a division, so that no product can overflow).
    const std::uint64_t table_size = length - trailer_size - r.table_start;
    if (table_size % r.offset_size != 0 || table_size / r.offset_size != r.object_count) {
        return std::nullopt;
    }
    // References must be able to name every object, offsets reach every byte
    // of the object table.
    if (r.ref_size < 8 && r.object_count >= std::uint64_t{1} << (8 * r.ref_size)) {
        return std::nullopt;
    }
    if (r.offset_size < 8 && r.table_start >= std::uint64_t{1} << (8 * r.offset_size)) {
        return std::nullopt;
    }
    for (std::uint64_t ref = 0; ref < r.object_count; ++ref) {
        const std::uint64_t offset = object_offset(r, ref);
        if (offset < header_size || offset >= r.table_start) return std::nullopt;
    }

    r.open.assign(static_cast<std::size_t>(r.object_count), 0);
    // Generous for real stores, which share only leaves: a store of 100,000
    // names all holding one value takes a few times its size.
    constexpr std::size_t min_budget = std::size_t{128} << 20;
    constexpr std::size_t budget_per_byte = 32;
    r.budget = std::max(min_budget, bytes.size() * budget_per_byte);
    Value root;
    if (!read_object(r, top, 0, root)) return std::nullopt;
    return root;
}

bool encode_binary_dictionary(const std::map<std::string, std::string>& entries, std::string& out) {
    out.clear();
    std::vector<const Entry*> items;
    items.reserve(entries.size());
    for (const Entry& entry : entries)
        items.push_back(&entry);
    const std::uint64_t n = items.size();
    // Distinct values are numbered in 32 bits; no store in memory comes near.
    if (n >= std::numeric_limits<std::uint32_t>::max()) return false;

    // Keys are distinct already, and a key is never merged with a value: one
    // is a string object, the other data.
    std::vector<std::uint32_t> value_index;
    const std::vector<const std::string*> distinct = distinct_values(items, value_index);
    const std::uint64_t object_count = 1 + n + distinct.size();
    const std::uint8_t ref_size = size_for(object_count);

    // Sizes first, so that the file is written once into a buffer of its
    // final length: the dictionary, its keys, then the distinct values.
    std::uint64_t table_start = header_size + marker_size(n) + 2 * n * ref_size;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string& key = items[i]->first;
        std::uint64_t units = 0;
        if (!utf16_units(key, units)) return false;
        table_start +=
            units == 0 ? marker_size(key.size()) + key.size() : marker_size(units) + 2 * units;
    }
    for (const std::string* value : distinct)
        table_start += marker_size(value->size()) + value->size();
    const std::uint8_t offset_size = size_for(table_start);
    out.resize(static_cast<std::size_t>(table_start + object_count * offset_size + trailer_size));

    char* p = out.data();
    char* offsets = p + table_start;
    const auto start_object = [&] {
        offsets = put_big_endian(offsets, static_cast<std::uint64_t>(p - out.data()), offset_size);
    };
    std::memcpy(p, magic.data(), magic.size());
    p += magic.size();
    start_object();
    put_marker(p, type_dictionary, n);
    for (std::uint64_t i = 0; i < n; ++i)
        p = put_big_endian(p, 1 + i, ref_size);
    for (const std::uint32_t index : value_index)
        p = put_big_endian(p, 1 + n + index, ref_size);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string& key = items[i]->first;
        start_object();
        std::uint64_t units = 0;
        utf16_units(key, units);
        if (units == 0) {
            put_marker(p, type_ascii, key.size());
            std::memcpy(p, key.data(), key.size());
            p += key.size();
        } else {
            put_marker(p, type_utf16, units);
            put_utf16be(p, key);
        }
    }
    for (const std::string* value : distinct) {
        start_object();
        put_marker(p, type_data, value->size());
        std::memcpy(p, value->data(), value->size());
        p += value->size();
    }

    p = offsets;
    std::memset(p, 0, 6);  // five unused bytes and the sort version
    p += 6;
    *p++ = static_cast<char>(offset_size);
    *p++ = static_cast<char>(ref_size);
    p = put_big_endian(p, object_count, 8);
    p = put_big_endian(p, 0, 8);  // the dictionary is the top object
    p = put_big_endian(p, table_start, 8);
    return true;
}

}  // namespace tulvane::platform::plist

namespace tulvane::platform {

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        if (!next_code_point(text, i, cp)) return false;
    }
    return true;
}

}  // namespace tulvane::platform
