// Test helper: the codec on the command line.
//
//   plist_probe decode < FILE   prints the value tree as JSON, exit 1 when refused
//   plist_probe encode < LINES  writes the binary dictionary of lines "KEYHEX VALUEHEX",
//                               exit 1 when the encoder refuses
//
// The JSON form: ["null"], ["bool", B], ["int", HIGH, LOW] (HIGH signed, the
// value is HIGH * 2^64 + LOW), ["real", BITS], ["date", BITS] (BITS the
// IEEE double as 16 hex digits), ["data", HEX], ["string", HEX of UTF-8],
// ["uid", N], ["array", [...]], ["set", [...]], ["dict", [[KEY, VALUE], ...]].
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace plist = tulvane::platform::plist;

namespace {

// Appends two lowercase digits per byte, high half first, so "A\n" becomes 410a. Hex output needs
// no JSON escaping, whatever bytes a string or data value holds.
void append_hex(std::string& out, std::string_view bytes) {
    constexpr char digits[] = "0123456789abcdef";
    for (const char c : bytes) {
        // Plain char may be signed: without the cast, byte 0xE9 could turn negative and index
        // before the start of digits.
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
}

void append_bits(std::string& out, double value) {
    char buf[17];
    // The bit pattern keeps what a decimal form could lose or JSON cannot write, such as NaN and
    // infinities; 1.0 gives 3ff0000000000000. Zero padding makes it 16 digits, which with the
    // terminator fill buf.
    std::snprintf(buf, sizeof buf, "%016" PRIx64, std::bit_cast<std::uint64_t>(value));
    out += buf;
}

// Declared ahead because append_list and append_json call each other, recursing as deep as the
// value is nested.
void append_json(std::string& out, const plist::Value& value);

// The tag is written unescaped, so it must need no JSON escaping. An empty list gives
// ["array",[]].
void append_list(std::string& out, const char* tag, const std::vector<plist::Value>& items) {
    out += "[\"";
    out += tag;
    out += "\",[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        append_json(out, items[i]);
    }
    out += "]]";
}

// Appends to out without clearing it, which lets nested values build one string. An alternative
// without a branch here would add nothing and leave the surrounding JSON malformed.
void append_json(std::string& out, const plist::Value& value) {
    char buf[64];
    const auto& object = value.object;
    if (std::holds_alternative<plist::Null>(object)) {
        out += "[\"null\"]";
    } else if (const auto* b = std::get_if<plist::Boolean>(&object)) {
        out += b->value ? "[\"bool\",true]" : "[\"bool\",false]";
    } else if (const auto* i = std::get_if<plist::Integer>(&object)) {
        // The longest result, with a 20-character high and a 20-digit low, is 49 characters and
        // fits buf. Minus one prints as -1 and 18446744073709551615, since -2^64 + (2^64 - 1) =
        // -1.
        std::snprintf(buf, sizeof buf, "[\"int\",%" PRId64 ",%" PRIu64 "]", i->high, i->low);
        out += buf;
    } else if (const auto* r = std::get_if<plist::Real>(&object)) {
        out += "[\"real\",\"";
        append_bits(out, r->value);
        out += "\"]";
    } else if (const auto* d = std::get_if<plist::Date>(&object)) {
        out += "[\"date\",\"";
        append_bits(out, d->seconds);
        out += "\"]";
    } else if (const auto* data = std::get_if<plist::Data>(&object)) {
        out += "[\"data\",\"";
        append_hex(out, data->bytes);
        out += "\"]";
    } else if (const auto* s = std::get_if<plist::String>(&object)) {
        out += "[\"string\",\"";
        append_hex(out, s->text);
        out += "\"]";
    } else if (const auto* u = std::get_if<plist::Uid>(&object)) {
        std::snprintf(buf, sizeof buf, "[\"uid\",%" PRIu64 "]", u->value);
        out += buf;
    } else if (const auto* a = std::get_if<plist::Array>(&object)) {
        append_list(out, "array", a->items);
    } else if (const auto* set = std::get_if<plist::Set>(&object)) {
        append_list(out, "set", set->items);
    } else if (const auto* dict = std::get_if<plist::Dictionary>(&object)) {
        // Pairs rather than a JSON object, since a key here can be any value, not just a string;
        // entry order and repeated keys stay visible too.
        out += "[\"dict\",[";
        for (std::size_t k = 0; k < dict->entries.size(); ++k) {
            if (k > 0) out += ',';
            out += '[';
            append_json(out, dict->entries[k].key);
            out += ',';
            append_json(out, dict->entries[k].value);
            out += ']';
        }
        out += "]]";
    }
}

// Empty input succeeds with an empty result. After false, out may hold old or partial bytes, so
// callers must not use it.
bool from_hex(std::string_view hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned byte = 0;
        // The two-character copy supplies the terminator sscanf needs, which a string_view does
        // not promise.
        if (std::sscanf(std::string(hex.substr(i, 2)).c_str(), "%2x", &byte) != 1) return false;
        out += static_cast<char>(byte);
    }
    return true;
}

int run_decode() {
    // Stream buffer iterators skip no whitespace, so binary input arrives whole.
    const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
    const auto value =
        plist::decode({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()});
    if (!value) {
        std::fputs("refused\n", stderr);
        return 1;
    }
    std::string out;
    append_json(out, *value);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

// A repeated key keeps its last value. Malformed lines return 2, apart from the 1 of an encoder
// refusal, and both leave standard output empty.
int run_encode() {
    std::map<std::string, std::string> entries;
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::size_t space = line.find(' ');
        std::string key;
        std::string value;
        // The npos test must come first, as npos + 1 wraps to 0. For "61 " the space is at 2 and
        // substr(3) is validly empty, giving key "a" an empty value.
        if (space == std::string::npos || !from_hex(std::string_view(line).substr(0, space), key) ||
            !from_hex(std::string_view(line).substr(space + 1), value)) {
            std::fputs("bad input line\n", stderr);
            return 2;
        }
        entries[key] = value;
    }
    std::string out;
    if (!plist::encode_binary_dictionary(entries, out)) {
        std::fputs("refused\n", stderr);
        return 1;
    }
    // Written by length because the binary form can contain zero bytes.
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    if (argc == 2 && std::strcmp(argv[1], "decode") == 0) return run_decode();
    if (argc == 2 && std::strcmp(argv[1], "encode") == 0) return run_encode();
    std::fputs("usage: plist_probe decode|encode < input\n", stderr);
    return 2;
}
