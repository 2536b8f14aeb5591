/*
 * Checks the property-list codec from outside, through decode, encode_binary_dictionary and
 * is_valid_utf8. Reader cases build raw bytes, by hand with bytes_of and bplist or as XML text,
 * and pass them to decoded, which renders the resulting tree with show, or gives "refused", for
 * comparison with an expected string. Writer cases encode a map and either compare the hex of the
 * output or decode it again and compare the entries. Tests on large or self-expanding input also
 * put a limit on elapsed time, so that unbounded work fails as well as a wrong result.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tulvane::platform::plist {
namespace {

// The span borrows the string's storage, so it must not outlive s. Passing a temporary is fine
// within one expression, as in decode(as_bytes(encoded(entries))), because the temporary lives
// until decode has returned.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The cast to unsigned char matters where char is signed: 0x80 would otherwise widen to ffffff80,
// and the three-byte buffer, two digits and the terminator, would keep only "ff".
std::string hex(std::string_view bytes) {
    std::string out;
    char buf[3];
    for (const char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
        out += buf;
    }
    return out;
}

// A compact, unambiguous rendering of a value tree for comparisons.
std::string show(const Value& v) {
    // std::visit needs an overload for each alternative of Value::object, so a new object type
    // does not compile here until it is given a rendering. Collections call back into show, which
    // recurses once per level of nesting.
    struct Show {
        std::string operator()(const Null&) const { return "null"; }
        std::string operator()(const Boolean& b) const { return b.value ? "true" : "false"; }
        // An Integer is a 128-bit two's complement number in two halves. With high 0 the low half
        // prints unsigned; with high -1 and the top bit of low set the value fits a signed 64-bit
        // integer and prints as one, so {-1, 0xFF...FE} gives -2. Anything else prints both
        // halves, as in int(1,0).
        std::string operator()(const Integer& i) const {
            char buf[64];
            if (i.high == 0) {
                std::snprintf(buf, sizeof buf, "%" PRIu64, i.low);
            } else if (i.high == -1 && i.low >> 63) {
                std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<std::int64_t>(i.low));
            } else {
                std::snprintf(buf, sizeof buf, "int(%" PRId64 ",%" PRIu64 ")", i.high, i.low);
            }
            return buf;
        }
        // %g keeps six significant digits, so expected strings for reals and dates are rounded:
        // -26524800 seconds shows as -2.65248e+07.
        std::string operator()(const Real& r) const {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%g", r.value);
            return buf;
        }
        std::string operator()(const Date& d) const {
            char buf[64];
            std::snprintf(buf, sizeof buf, "date(%g)", d.seconds);
            return buf;
        }
        std::string operator()(const Data& d) const { return "<" + hex(d.bytes) + ">"; }
        std::string operator()(const String& s) const { return '"' + s.text + '"'; }
        std::string operator()(const Uid& u) const {
            return "uid(" + std::to_string(u.value) + ")";
        }
        std::string operator()(const Array& a) const { return "[" + list(a.items) + "]"; }
        std::string operator()(const Set& s) const { return "set[" + list(s.items) + "]"; }
        // Entries appear in the order they are stored, not sorted. Keys go through show too, so
        // the integer key 7 prints bare while a string key is quoted.
        std::string operator()(const Dictionary& d) const {
            std::string out = "{";
            for (const auto& [key, value] : d.entries) {
                // out already holds the opening brace, so only a size above 1 means that an entry
                // has been written and a comma is due.
                if (out.size() > 1) out += ',';
                out += show(key) + ':' + show(value);
            }
            return out + "}";
        }
        // An empty out can stand for "no item yet" because no rendering is empty: an empty string
        // gives two quotes and empty data gives <>.
        static std::string list(const std::vector<Value>& items) {
            std::string out;
            for (const Value& item : items) {
                if (!out.empty()) out += ',';
                out += show(item);
            }
            return out;
        }
    };
    return std::visit(Show{}, v.object);
}

// "refused" when the bytes do not decode.
std::string decoded(const std::string& bytes) {
    // decode picks the binary or the XML reader from the first seven bytes, so this helper serves
    // both groups of tests. The bare word refused cannot be mistaken for a decoded string, which
    // show puts in quotes.
    const auto value = decode(as_bytes(bytes));
    return value ? show(*value) : "refused";
}

// A binary property list around hand-made objects. Object i is objects[i];
// the trailer fields can be overridden to make malformed files.
struct Layout {
    // One byte is enough while offsets and the object count stay below 256. Files with larger
    // tables must raise both sizes, as the nesting test does.
    std::uint8_t offset_size = 1;
    std::uint8_t ref_size = 1;
    std::uint64_t top = 0;
    // Optional rather than a plain number, because 0 is itself a value to test; when unset, bplist
    // writes the true figure.
    std::optional<std::uint64_t> object_count;
    std::optional<std::uint64_t> table_start;
    std::vector<std::uint64_t> offsets;  // replaces the true offsets when given
};

// Writes the highest byte first: 258 in two bytes gives 01 02. Bits above the given size are
// dropped, so a value too large for its field wraps silently. The loop tests i before decrementing
// it, which lets an unsigned counter run down to 0.
void put_be(std::string& out, std::uint64_t value, std::size_t size) {
    for (std::size_t i = size; i-- > 0;)
        out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// Starts from the defaults and lets the callable alter them, so a case can name just the field it
// breaks and still be one expression inside a table of cases.
template <typename Change>
Layout layout(Change change) {
    Layout l;
    change(l);
    return l;
}

// A lone one-byte object gives the smallest file the reader takes: header in bytes 0 to 7, object
// at 8, its offset at 9, trailer from 10 to 41, 42 bytes in all. Nothing is checked here; wrong
// references or lengths go into the file as given.
std::string bplist(const std::vector<std::string>& objects, const Layout& layout = {}) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    // Replaces the whole list, so its length also sets the default object count. The objects
    // themselves and the true table start are unaffected.
    if (!layout.offsets.empty()) offsets = layout.offsets;
    // Must be taken after the last object and before the first offset is appended.
    const std::uint64_t table_start = out.size();
    for (const std::uint64_t offset : offsets)
        put_be(out, offset, layout.offset_size);
    // The trailer is 32 bytes: six the reader ignores, the two size bytes, then object count, top
    // object and table start in eight bytes each.
    out.append(6, '\0');
    out += static_cast<char>(layout.offset_size);
    out += static_cast<char>(layout.ref_size);
    put_be(out, layout.object_count.value_or(offsets.size()), 8);
    put_be(out, layout.top, 8);
    put_be(out, layout.table_start.value_or(table_start), 8);
    return out;
}

// Takes int so that values such as 0xFF need no cast at the call. Building the string byte by byte
// also keeps zero bytes, at which a literal converted to std::string would end.
std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values)
        out += static_cast<char>(v);
    return out;
}

// EXPECT_TRUE records a failure but does not stop the test, so the caller still receives whatever
// the writer left in out.
std::string encoded(const std::map<std::string, std::string>& entries) {
    std::string out;
    EXPECT_TRUE(encode_binary_dictionary(entries, out));
    return out;
}

// For {"A": "x"} the dictionary at offset 8 takes a marker and two one-byte references, the key
// object starts at 11, the data at 13 and the offset table at 15. For the empty map the dictionary
// is a single byte and the table starts at 9.
TEST(PlistWriter, WritesTheSmallestLayout) {
    // As Python's plistlib writes {"A": b"x"} and {}.
    EXPECT_EQ(hex(encoded({{"A", "x"}})),
              "62706c6973743030d1010251414178080b0d00000000000001010000000000000003000000000000"
              "0000000000000000000f");
    EXPECT_EQ(hex(encoded({})),
              "62706c6973743030d00800000000000001010000000000000001000000000000000000000000000000"
              "09");
}

TEST(PlistWriter, StoresEqualValuesOnce) {
    const std::string out = encoded({{"a", "v"}, {"b", "v"}, {"c", "w"}});
    const std::string trailer = out.substr(out.size() - 32);
    // Bytes 8 to 15 of the trailer hold the big-endian object count, so byte 15 is the whole count
    // while it is below 256. Without sharing it would be 7.
    EXPECT_EQ(trailer[15], 6);  // dictionary, three keys, two values
    EXPECT_EQ(decoded(out), R"({"a":<76>,"b":<76>,"c":<77>})");
}

TEST(PlistWriter, RoundTrips) {
    // The fill character is i cut to one byte, so entries 256 to 299 repeat the values of 0 to 43.
    // That leaves 256 distinct values and 1 + 300 + 256 = 557 objects, too many for one-byte
    // references, and mixes shared values with unshared ones.
    std::map<std::string, std::string> many;
    for (int i = 0; i < 300; ++i)
        many["K" + std::to_string(i)] = std::string(40, static_cast<char>(i));
    // The 20-byte key is past the 14 that a marker's low nibble can hold, so its length follows as
    // an integer object. The 70,000-byte value needs a four-byte length and pushes the table start
    // past 65,535, which makes the offsets four bytes wide too.
    const std::vector<std::map<std::string, std::string>> cases = {
        {{"A", ""}},
        {{"\xc3\xa4rger", "\x00\xff"}, {"A", "x"}},                            // UTF-16 key
        {{"\xf0\x9f\x94\x91", "key"}, {"\xe2\x82\xac", "euro"}},               // astral and BMP
        {{"", "empty key"}, {std::string(20, 'k'), std::string(70000, 'v')}},  // long lengths
        many,  // two-byte references, two-byte offsets
    };
    for (const auto& entries : cases) {
        const auto value = decode(as_bytes(encoded(entries)));
        ASSERT_TRUE(value);
        const auto* dict = std::get_if<Dictionary>(&value->object);
        ASSERT_TRUE(dict);
        ASSERT_EQ(dict->entries.size(), entries.size());
        // One iterator can walk beside the decoded entries because the map iterates in key order,
        // the writer keeps that order and the reader stores entries as it finds them. The size
        // check above keeps it from running past the end.
        auto it = entries.begin();
        for (const auto& [key, data] : dict->entries) {
            EXPECT_EQ(std::get<String>(key.object).text, it->first);
            EXPECT_EQ(std::get<Data>(data.object).bytes, it->second);
            ++it;
        }
    }
}

TEST(PlistWriter, RefusesKeysThatAreNotUtf8) {
    // Each key has a byte of 0x80 or above, so it gets past the ASCII shortcut in utf16_units and
    // is judged by next_code_point.
    const std::string keys[] = {
        "\x80",
        "a\xc3",
        "\xc0\xaf",  // stray, truncated, overlong
        "\xe0\x80\xaf",
        "\xed\xa0\x80",
        "\xf4\x90\x80\x80",  // overlong, surrogate, > U+10FFFF
        "\xf8\x88\x80\x80\x80",
        "\xc3\x28",
    };
    for (const std::string& key : keys) {
        // The writer clears out before it looks at the entries, so the old text does not survive a
        // refusal.
        std::string out = "stale";
        EXPECT_FALSE(encode_binary_dictionary({{key, "v"}}, out)) << hex(key);
    }
}

TEST(PlistWriter, LargeStoreIsFast) {
    // Seven distinct values among 100,000 entries make 100,008 objects, so references are four
    // bytes wide and nearly every value lookup ends on a slot already taken.
    std::map<std::string, std::string> entries;
    for (int i = 0; i < 100000; ++i) {
        entries["NAME_" + std::to_string(i)] = std::string(32, static_cast<char>('a' + i % 7));
    }
    // Started once the map is built, so that only encoding and decoding are timed.
    const auto start = std::chrono::steady_clock::now();
    const std::string out = encoded(entries);
    const auto value = decode(as_bytes(out));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(value);
    EXPECT_EQ(std::get<Dictionary>(value->object).entries.size(), 100000u);
    // Generous for a shared machine and a sanitizer build; a quadratic step
    // takes minutes.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// Fourteen members is the most an array can have with its count in the marker: a low nibble of 15
// means that a length object follows.
TEST(PlistBinaryReader, ReadsEveryObjectType) {
    // Array 0 holds objects 1 to 14.
    std::string array = bytes_of({0xAE});
    for (int i = 1; i <= 14; ++i)
        array += static_cast<char>(i);
    const std::string file = bplist({
        array, bytes_of({0x00}),                         // null
        bytes_of({0x08}),                                // false
        bytes_of({0x09}),                                // true
        bytes_of({0x0F}),                                // fill
        bytes_of({0x11, 0x01, 0x00}),                    // 256
        bytes_of({0x22, 0x3F, 0xC0, 0x00, 0x00}),        // 1.5f
        bytes_of({0x23, 0xC0, 0x04, 0, 0, 0, 0, 0, 0}),  // -2.5
        bytes_of({0x33, 0x40, 0x59, 0, 0, 0, 0, 0, 0}),  // date 100
        bytes_of({0x42, 0x00, 0xFF}),                    // data
        bytes_of({0x53, 'a', 'b', 'c'}),                 // ASCII
        bytes_of({0x62, 0x00, 0xE4, 0x20, 0xAC}),        // UTF-16
        bytes_of({0x81, 0x01, 0x02}),                    // UID 258
        bytes_of({0xC2, 0x0A, 0x0B}),                    // set
        bytes_of({0xD2, 0x0A, 0x05, 0x03, 0x09}),        // dictionary
    });
    // The second null is the fill object. The dictionary lists all its key references before its
    // value references, so 0A 05 03 09 pairs object 10 with 3 and object 5 with 9: "abc" with
    // true, 256 with the data.
    EXPECT_EQ(
        decoded(file),
        "[null,false,true,null,256,1.5,-2.5,date(100),<00ff>,\"abc\",\"\xc3\xa4\xe2\x82\xac\","
        "uid(258),set[\"abc\",\"\xc3\xa4\xe2\x82\xac\"],{\"abc\":true,256:<00ff>}]");
}

TEST(PlistBinaryReader, Integers) {
    // The low nibble is the exponent of the size: 0x12 has 2^2 = 4 bytes and 0x14 has 16. Four
    // bytes of FF read as a positive number, while an 8-byte value with its top bit set is
    // extended with a high half of -1.
    const std::pair<std::string, std::string> cases[] = {
        {bytes_of({0x10, 0xFF}), "255"},
        {bytes_of({0x12, 0xFF, 0xFF, 0xFF, 0xFF}), "4294967295"},  // unsigned below 8 bytes
        {bytes_of({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), "-2"},
        {bytes_of({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
         "18446744073709551615"},
        {bytes_of({0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                   0xFF, 0xFF, 0xFF, 0xFD}),
         "-3"},
        {bytes_of({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), "int(1,0)"},
        {bytes_of({0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                   0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
         "refused"},  // 32 bytes
    };
    for (const auto& [object, expected] : cases) {
        EXPECT_EQ(decoded(bplist({object})), expected) << hex(object);
    }
}

TEST(PlistBinaryReader, Utf16Strings) {
    // The marker counts 16-bit units, not characters, so a pair has length 2. D83D DD11 decodes as
    // 0x10000 + (0x3D << 10) + 0x111 = 0x1F511.
    const std::pair<std::string, std::string> cases[] = {
        {bytes_of({0x62, 0xD8, 0x3D, 0xDD, 0x11}), "\"\xf0\x9f\x94\x91\""},  // surrogate pair
        {bytes_of({0x60}), "\"\""},
        {bytes_of({0x61, 0xD8, 0x3D}), "refused"},              // lone high surrogate
        {bytes_of({0x61, 0xDD, 0x11}), "refused"},              // lone low surrogate
        {bytes_of({0x62, 0xDD, 0x11, 0xD8, 0x3D}), "refused"},  // reversed pair
        {bytes_of({0x62, 0xD8, 0x3D, 0x00, 0x41}), "refused"},  // high then not low
        {bytes_of({0x51, 0xC3}), "refused"},                    // a high byte in ASCII
    };
    for (const auto& [object, expected] : cases) {
        EXPECT_EQ(decoded(bplist({object})), expected) << hex(object);
    }
}

TEST(PlistBinaryReader, RefusesMalformedFiles) {
    const std::string good = bplist({bytes_of({0xA1, 0x01}), bytes_of({0x09})});
    // The starting file has to decode first; otherwise a refusal below would say nothing about the
    // byte that was changed.
    ASSERT_EQ(decoded(good), "[true]");
    const auto with_byte = [&good](std::size_t at, int value) {
        std::string out = good;
        out[at] = static_cast<char>(value);
        return out;
    };
    // Bytes 6 and 7 from here are the offset size and the reference size, which the with_byte
    // cases overwrite.
    const std::size_t trailer = good.size() - 32;
    // A one-byte reference allows at most 255 objects, since the reader refuses a count of 2^8 or
    // more; 256 is the first count over the limit.
    const std::string many_objects_one_byte_refs = [] {
        std::vector<std::string> objects(256, bytes_of({0x09}));
        return bplist(objects);
    }();
    // Each case aims at one check. For the offset size, for example, the object is 4 + 256 = 260
    // bytes long, so the table starts at 268, beyond what a one-byte offset can reach. For the two
    // cycles it is the open flag that stops the reader when it comes back to a collection still
    // being read.
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"header only", "bplist00"},
        {"bad header", "bplist1" + good.substr(7)},
        {"short file", good.substr(0, good.size() - 1)},
        {"bytes after the trailer", good + '\0'},
        {"offset size 0", with_byte(trailer + 6, 0)},
        {"offset size 9", with_byte(trailer + 6, 9)},
        {"reference size 0", with_byte(trailer + 7, 0)},
        {"reference size too small for the objects", many_objects_one_byte_refs},
        {"offset size too small for the table",
         bplist({bytes_of({0x4F, 0x11, 0x01, 0x00}) + std::string(256, 'x')})},
        {"no objects", bplist({bytes_of({0x09})}, layout([](Layout& l) { l.object_count = 0; }))},
        {"more objects than offsets",
         bplist({bytes_of({0x09})}, layout([](Layout& l) { l.object_count = 2; }))},
        {"top object out of range",
         bplist({bytes_of({0x09})}, layout([](Layout& l) { l.top = 1; }))},
        {"table start inside the header",
         bplist({bytes_of({0x09})}, layout([](Layout& l) { l.table_start = 3; }))},
        {"table start past the trailer",
         bplist({bytes_of({0x09})}, layout([](Layout& l) { l.table_start = 1u << 30; }))},
        {"huge object count",
         bplist({bytes_of({0x09})}, layout([](Layout& l) { l.object_count = ~0ull; }))},
        {"offset inside the header",
         bplist({bytes_of({0x09})}, layout([](Layout& l) { l.offsets = {2}; }))},
        {"offset into the offset table",
         bplist({bytes_of({0x09})}, layout([](Layout& l) { l.offsets = {9}; }))},
        {"unused offset out of range",
         bplist({bytes_of({0x09}), bytes_of({0x09})}, layout([](Layout& l) {
                    // Nothing refers to object 1, yet the file is refused: decode_binary checks
                    // the whole offset table before it reads any object, so 200 is caught against
                    // a table start of 10.
                    l.offsets = {8, 200};
                }))},
        {"reference out of range", bplist({bytes_of({0xA1, 0x02}), bytes_of({0x09})})},
        {"data running past the table", bplist({bytes_of({0x45, 'a', 'b'})})},
        {"string running past the table", bplist({bytes_of({0x55, 'a', 'b'})})},
        {"UTF-16 running past the table", bplist({bytes_of({0x62, 0x00, 0x41, 0x00})})},
        {"integer running past the table", bplist({bytes_of({0x13, 0, 0, 0})})},
        {"real running past the table", bplist({bytes_of({0x23, 0, 0, 0})})},
        {"date running past the table", bplist({bytes_of({0x33, 0, 0})})},
        {"UID running past the table", bplist({bytes_of({0x83, 0, 0})})},
        {"array refs running past the table", bplist({bytes_of({0xA3, 0x00})})},
        {"dictionary refs running past the table", bplist({bytes_of({0xD1, 0x00})})},
        {"length integer running past the table", bplist({bytes_of({0x4F, 0x12, 0x00})})},
        {"length marker not an integer", bplist({bytes_of({0x4F, 0x23, 0, 0, 0, 0, 0, 0, 0, 0})})},
        {"negative length",
         bplist({bytes_of({0x4F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})})},
        {"huge array count",
         bplist({bytes_of({0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})})},
        {"array holding itself", bplist({bytes_of({0xA1, 0x00})})},
        {"cycle through a dictionary",
         bplist({bytes_of({0xA1, 0x01}), bytes_of({0xD1, 0x02, 0x00}), bytes_of({0x51, 'k'})})},
        {"array as a key",
         bplist({bytes_of({0xD1, 0x01, 0x02}), bytes_of({0xA0}), bytes_of({0x09})})},
        {"dictionary as a key",
         bplist({bytes_of({0xD1, 0x01, 0x02}), bytes_of({0xD0}), bytes_of({0x09})})},
        {"unknown simple marker", bplist({bytes_of({0x0C})})},
        {"unknown type 7", bplist({bytes_of({0x71, 'a'})})},
        {"unknown type 9", bplist({bytes_of({0x90})})},
        {"unknown type B", bplist({bytes_of({0xB0})})},
        {"unknown type E", bplist({bytes_of({0xE0})})},
        {"unknown type F", bplist({bytes_of({0xF0})})},
        {"date of 4 bytes", bplist({bytes_of({0x32, 0, 0, 0, 0})})},
        {"real of 2 bytes", bplist({bytes_of({0x21, 0, 0})})},
        {"UID of 9 bytes", bplist({bytes_of({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0})})},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_EQ(decoded(bytes), "refused") << name;
}

TEST(PlistBinaryReader, SharedObjectsAreReadForEachReference) {
    // One value and one array, each reached twice: a diamond, not a cycle.
    const std::string file =
        bplist({bytes_of({0xA2, 0x01, 0x01}), bytes_of({0xA2, 0x02, 0x02}), bytes_of({0x41, 'x'})});
    // Object 1 can be entered a second time because read_object clears its open flag once the
    // members are read. If the flag stayed set, this file would be refused as a cycle.
    EXPECT_EQ(decoded(file), "[[<78>,<78>],[<78>,<78>]]");
}

TEST(PlistBinaryReader, BoundsNestingAndExpansion) {
    // Object i is an array holding object i + 1; the last is empty.
    const auto chain = [](std::size_t depth, int members) {
        std::vector<std::string> objects;
        for (std::size_t i = 0; i < depth; ++i) {
            // The count goes straight into the low nibble, so members must stay below 15.
            std::string array = bytes_of({0xA0 | members});
            for (int m = 0; m < members; ++m)
                put_be(array, i + 1, 2);
            objects.push_back(array);
        }
        // Gives the last link a valid target, so that the chain has no dangling reference and its
        // length alone decides the result.
        objects.push_back(bytes_of({0xA0}));
        // Two bytes suffice even for 20,000 links: at three bytes each the table starts at 60,009,
        // below 65,536. The long chain is therefore refused for its depth and not by the size
        // checks.
        return bplist(objects, layout([](Layout& l) { l.offset_size = l.ref_size = 2; }));
    };
    // The top object is at depth 0 and the empty array at the depth passed in, so 500 stays within
    // max_depth, 512, and 600 does not.
    EXPECT_NE(decoded(chain(500, 1)), "refused");
    EXPECT_EQ(decoded(chain(600, 1)), "refused");
    EXPECT_EQ(decoded(chain(20000, 1)), "refused");
    // Each level holds the next twice: 2^60 arrays from a file of 300 bytes.
    const auto start = std::chrono::steady_clock::now();
    // Sixty levels are well within max_depth, so here the byte budget ends the read. For a file
    // this small it is the 128 MiB minimum, charged for each copy of an array and its members.
    EXPECT_EQ(decoded(chain(60, 2)), "refused");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(PlistBinaryReader, KeepsKeysThatAreNotStrings) {
    // Both values refer to object 3, an empty data object. Only collections are refused as keys,
    // so the integer and the null stay as they are.
    const std::string file = bplist({bytes_of({0xD2, 0x01, 0x02, 0x03, 0x03}),
                                     bytes_of({0x10, 0x07}), bytes_of({0x00}), bytes_of({0x40})});
    EXPECT_EQ(decoded(file), "{7:<>,null:<>}");
}

TEST(PlistXmlReader, Documents) {
    // A doctype with just an external identifier is accepted, both here and in the SYSTEM case
    // below. The cases with declarations in square brackets are refused, even when the entity or
    // element declared is never used.
    const std::string doctype =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
        "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    const auto plist = [](const std::string& body) {
        return "<plist version=\"1.0\">" + body + "</plist>";
    };
    // Integers run from -2^63 to 2^64 - 1, and the first number beyond either end is refused.
    // Dates count seconds from the start of 2001 in UTC, so 2001-01-02T00:00:01Z is 86400 + 1 and
    // earlier dates are negative. Whitespace inside data is skipped, but incomplete or surplus
    // padding is refused.
    const std::pair<std::string, std::string> cases[] = {
        {doctype + plist("<dict><key>A</key><data>eA==</data></dict>") + "\n", "{\"A\":<78>}"},
        {plist("<dict>\n\t<key>A</key>\n\t<data>\n\teA\n\t==\n\t</data>\n</dict>"), "{\"A\":<78>}"},
        {plist("<dict/>"), "{}"},
        {plist("<data></data>"), "<>"},
        {plist("<data>AAEC/w==</data>"), "<000102ff>"},
        {plist("<data>AAE=</data>"), "<0001>"},
        {plist("<string>a&lt;&amp;&gt;&quot;&apos;&#x20AC;&#65;</string>"),
         "\"a<&>\"'\xe2\x82\xac"
         "A\""},
        {plist("<string><![CDATA[<x>]]></string>"), "\"<x>\""},
        {plist("<string/>"), "\"\""},
        {plist("<array><true/><false/><integer>-42</integer><integer>0x1F</integer>"
               "<integer>18446744073709551615</integer><integer>-9223372036854775808</integer>"
               "<real>1.5</real><real>-inf</real><date>2001-01-02T00:00:01Z</date></array>"),
         "[true,false,-42,31,18446744073709551615,-9223372036854775808,1.5,-inf,date(86401)]"},
        {plist("<date>2000-12-31T23:59:59Z</date>"), "date(-1)"},
        {plist("<date>2000-02-29T00:00:00Z</date>"), "date(-2.65248e+07)"},
        {plist("<date>1970-01-01T00:00:00Z</date>"), "date(-9.78307e+08)"},
        {plist("<!-- note --><dict><key>k</key><array/></dict>"), "{\"k\":[]}"},
        {"\xef\xbb\xbf" + plist("<true/>"), "true"},  // byte order mark
        // Undefined entities, with and without an external DTD that could declare them.
        {plist("<string>&foo;</string>"), "refused"},
        {doctype + plist("<string>&foo;</string>"), "refused"},
        {"<!DOCTYPE plist [<!ENTITY a \"x\">]>" + plist("<string>&a;</string>"), "refused"},
        {"<!DOCTYPE plist [<!ELEMENT plist ANY>]>" + plist("<true/>"), "refused"},
        {"<!DOCTYPE plist SYSTEM \"file:///etc/passwd\">" + plist("<true/>"), "true"},
        {plist("<dict><key>A</key><data>eA==</data></dict>") + "garbage", "refused"},
        {plist("<true/>") + "<plist/>", "refused"},
        {plist("<true/><true/>"), "refused"},
        {plist(""), "refused"},
        {"<dict/>", "refused"},                                     // no plist element
        {plist("<dict><key>A</key><data>eA==</data>"), "refused"},  // unclosed
        {plist("<dict><key>A</key><custom/></dict>"), "refused"},
        {plist("<dict><key>A</key><data>eA==</data><b/></dict>"), "refused"},
        {plist("<dict><key>A</key></dict>"), "refused"},
        {plist("<dict><data>eA==</data></dict>"), "refused"},
        {plist("<dict><key>A</key><key>B</key></dict>"), "refused"},
        {plist("<dict>text<key>A</key><data>eA==</data></dict>"), "refused"},
        {plist("<array><key>A</key></array>"), "refused"},
        {plist("<key>A</key>"), "refused"},
        {plist("<string>a<b/></string>"), "refused"},
        {plist("<true>x</true>"), "refused"},
        {plist("<plist><true/></plist>"), "refused"},
        {plist("x<true/>"), "refused"},
        {plist("<data>eA=</data>"), "refused"},
        {plist("<data>e===</data>"), "refused"},
        {plist("<data>eA==eA==</data>"), "refused"},
        {plist("<data>eA===</data>"), "refused"},
        {plist("<data>eA*=</data>"), "refused"},
        {plist("<data>eAB</data>"), "refused"},
        {plist("<integer></integer>"), "refused"},
        {plist("<integer> 1</integer>"), "refused"},
        {plist("<integer>1.0</integer>"), "refused"},
        {plist("<integer>18446744073709551616</integer>"), "refused"},
        {plist("<integer>-9223372036854775809</integer>"), "refused"},
        {plist("<integer>-0x10</integer>"), "refused"},
        {plist("<integer>+-1</integer>"), "refused"},
        {plist("<real>1.5x</real>"), "refused"},
        {plist("<real></real>"), "refused"},
        {plist("<date>2001-01-01</date>"), "refused"},
        {plist("<date>2001-01-01T00:00:00</date>"), "refused"},
        {plist("<date>2001-02-29T00:00:00Z</date>"), "refused"},
        {plist("<date>2001-13-01T00:00:00Z</date>"), "refused"},
        {plist("<date>2001-01-01T24:00:00Z</date>"), "refused"},
        {plist("<date>0000-01-01T00:00:00Z</date>"), "refused"},
        {plist("<date>2001-01-01T00:00:00Z </date>"), "refused"},
        {plist("<date>2001-01-01t00:00:00Z</date>"), "refused"},
        {plist("<date>+001-01-01T00:00:00Z</date>"), "refused"},
        {"<plist><string>\xff</string></plist>", "refused"},  // not UTF-8
        {"", "refused"},
        {"   ", "refused"},
    };
    for (const auto& [xml, expected] : cases)
        EXPECT_EQ(decoded(xml), expected) << xml;
}

TEST(PlistXmlReader, RefusesEntityExpansionFast) {
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY l0 \"lol\">";
    // Each entity is ten copies of the one before, so l9 would expand to 10^9 copies of "lol",
    // about 3 GB. The time limit below fails a reader that refuses the text only after expanding
    // it.
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k)
            laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><plist><string>&l9;</string></plist>";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(decoded(laughs), "refused");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(PlistXmlReader, BoundsNesting) {
    const auto nested = [](int depth) {
        std::string xml = "<plist>";
        for (int i = 0; i < depth; ++i)
            xml += "<array>";
        for (int i = 0; i < depth; ++i)
            xml += "</array>";
        return xml + "</plist>";
    };
    // The two depths lie on either side of max_depth without pinning the exact limit. The 100,000
    // levels further down check that nesting far past it is still refused in an orderly way and
    // does not exhaust the stack.
    EXPECT_NE(decoded(nested(500)), "refused");
    EXPECT_EQ(decoded(nested(600)), "refused");
    EXPECT_EQ(decoded(nested(100000)), "refused");
}

TEST(PlistReader, RefusesHostileSeeds) {
    // Built from the path of this source file, so the source tree has to be present when the test
    // runs, and a relative __FILE__ resolves against the working directory.
    const auto seeds =
        std::filesystem::path(__FILE__).parent_path() / "../../../tests/fuzz/plist_seeds";
    int hostile = 0;
    for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
        // Searching back from position 0 can match only at the start of the name, which makes this
        // a prefix test. Other seeds in the directory are skipped.
        if (entry.path().filename().string().rfind("hostile-", 0) != 0) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(decoded(bytes), "refused") << entry.path();
        ++hostile;
    }
    // Without this the test would pass when no file name matches, having checked nothing.
    EXPECT_GT(hostile, 0);
}

TEST(Utf8, WellFormedAndMalformed) {
    // The cases sit on the edges of the encoding: F4 8F BF BF is the last code point and valid, F4
    // 90 80 80 would be the next and is not. The writer checks non-ASCII keys with the same
    // next_code_point, so a text refused here is refused as a key too.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"tester", true},
        {"j\xc3\xbcrgen", true},     // U+00FC
        {"\xe2\x82\xac", true},      // U+20AC
        {"\xf0\x9f\x94\x91", true},  // U+1F511
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xc3", false},             // cut short
        {"\xe2\x82", false},
        {"\x80", false},              // continuation without a lead
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate U+D800
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xf5\x80\x80\x80", false},  // a lead byte only past U+10FFFF
        {"\xff", false},
        {"ok\xc3\x28", false},  // bad continuation
    };
    for (const auto& c : cases) {
        // PrintToString escapes unprintable bytes, so a failure with malformed text can still be
        // read in the log.
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace tulvane::platform::plist
