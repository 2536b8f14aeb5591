// XML property lists, read with expat.
//
// The document is <plist> around exactly one value. A DOCTYPE naming an
// external DTD is accepted and never fetched; an internal subset, any entity
// declaration and any reference to an entity other than the five predefined
// ones are refused, so that no document can expand itself. Unknown elements,
// text between elements and anything after the root are refused too.
#include <expat.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "platform/platform.h"
#include "platform/plist/internal.h"

namespace tulvane::platform::plist {
namespace {

enum class Element : std::uint8_t {
    plist,
    dict,
    array,
    key,
    string,
    data,
    date,
    integer,
    real,
    true_,
    false_,
};

struct ElementName {
    std::string_view name;
    Element element;
};

constexpr ElementName element_names[] = {
    {"plist", Element::plist}, {"dict", Element::dict},       {"array", Element::array},
    {"key", Element::key},     {"string", Element::string},   {"data", Element::data},
    {"date", Element::date},   {"integer", Element::integer}, {"real", Element::real},
    {"true", Element::true_},  {"false", Element::false_},
};

bool holds_values(Element e) {
    return e == Element::plist || e == Element::dict || e == Element::array;
}

bool holds_text(Element e) {
    return !holds_values(e) && e != Element::true_ && e != Element::false_;
}

struct Frame {
    Element element;
    Value value;
    // plist: whether its one value has come. dict: whether a key waits for
    // its value.
    bool filled;
    Value key;
};

struct Parse {
    XML_Parser parser;
    std::vector<Frame> stack;
    std::string text;  // character data of the open leaf element
    std::optional<Value> root;
    bool failed;
};

void refuse(Parse& p) {
    if (!p.failed) XML_StopParser(p.parser, XML_FALSE);
    p.failed = true;
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard base64 with padding; whitespace anywhere is skipped, anything
// else outside the alphabet is refused.
bool decode_base64(std::string_view text, std::string& out) {
    out.reserve(text.size() / 4 * 3);
    std::uint32_t quantum = 0;
    int digits = 0;
    int padding = 0;
    for (const char c : text) {
        if (is_xml_space(c)) continue;
        if (c == '=') {
            // Padding fills the last one or two places of a group.
            if (padding == 3 || digits + padding < 2) return false;
            ++padding;
        } else {
            const int digit = base64_digit(c);
            if (digit < 0 || padding > 0) return false;
            quantum = quantum << 6 | static_cast<std::uint32_t>(digit);
            ++digits;
        }
        if (digits + padding == 4) {
            quantum <<= 6 * padding;
            out += static_cast<char>(quantum >> 16 & 0xFF);
            if (padding < 2) out += static_cast<char>(quantum >> 8 & 0xFF);
            if (padding < 1) out += static_cast<char>(quantum & 0xFF);
            quantum = 0;
            digits = 0;
            if (padding > 0) padding = 3;  // nothing but whitespace may follow
        }
    }
    return digits == 0 && (padding == 0 || padding == 3);
}

bool parse_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    out = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Exactly YYYY-MM-DDTHH:MM:SSZ, in UTC, as both the platform and Python
// write it.
bool parse_date(std::string_view text, Date& out) {
    constexpr std::string_view shape = "0000-00-00T00:00:00Z";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] != '0' && text[i] != shape[i]) return false;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!parse_digits(text, 0, 4, year) || !parse_digits(text, 5, 2, month) ||
        !parse_digits(text, 8, 2, day) || !parse_digits(text, 11, 2, hour) ||
        !parse_digits(text, 14, 2, minute) || !parse_digits(text, 17, 2, second)) {
        return false;
    }
    constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    const int days_in_month = month_days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    if (day > days_in_month || hour > 23 || minute > 59 || second > 59) return false;
    constexpr std::int64_t epoch_2001 = 11323;  // days from 1970-01-01 to 2001-01-01
    const std::int64_t days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
        epoch_2001;
    out.seconds = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second);
    return true;
}

// Decimal with an optional sign, or hexadecimal after 0x; from -2^63 to
// 2^64 - 1, the range the platform's integers cover.
bool parse_integer(std::string_view text, Integer& out) {
    bool negative = false;
    int base = 10;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    } else if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    std::uint64_t magnitude = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, magnitude, base);
    if (text.empty() || ec != std::errc{} || ptr != end || text[0] == '-' || text[0] == '+') {
        return false;
    }
    if (negative && magnitude > std::uint64_t{1} << 63) return false;
    out.low = negative ? ~magnitude + 1 : magnitude;
    out.high = negative && magnitude != 0 ? -1 : 0;
    return true;
}

bool parse_real(std::string_view text, Real& out) {
    // A plus sign, which from_chars does not take, as in "+infinity".
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text[0] == '-') return false;
    }
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out.value);
    return !text.empty() && ec == std::errc{} && ptr == end;
}

bool finish_leaf(Element element, std::string& text, Value& out) {
    switch (element) {
        case Element::key:
        case Element::string:
            out.object = String{std::move(text)};
            return true;
        case Element::data: {
            Data data;
            if (!decode_base64(text, data.bytes)) return false;
            out.object = std::move(data);
            return true;
        }
        case Element::date: {
            Date date{};
            if (!parse_date(text, date)) return false;
            out.object = date;
            return true;
        }
        case Element::integer: {
            Integer integer{};
            if (!parse_integer(text, integer)) return false;
            out.object = integer;
            return true;
        }
        case Element::real: {
            Real real{};
            if (!parse_real(text, real)) return false;
            out.object = real;
            return true;
        }
        case Element::true_:
            out.object = Boolean{true};
            return true;
        case Element::false_:
            out.object = Boolean{false};
            return true;
        default:
            return false;
    }
}

void on_start(void* user, const XML_Char* name, const XML_Char**) {
    Parse& p = *static_cast<Parse*>(user);
    if (p.failed) return;
    const std::string_view tag(name);
    const ElementName* found = nullptr;
    for (const ElementName& e : element_names) {
        if (e.name == tag) found = &e;
    }
    if (found == nullptr || p.stack.size() > max_depth) return refuse(p);
    const Element element = found->element;
    if (p.stack.empty()) {
        if (element != Element::plist) return refuse(p);
    } else {
        const Frame& parent = p.stack.back();
        if (!holds_values(parent.element) || element == Element::plist) return refuse(p);
        if (parent.element == Element::plist && parent.filled) return refuse(p);
        // A dictionary alternates key and value, starting with a key.
        if (parent.element == Element::dict && parent.filled == (element == Element::key)) {
            return refuse(p);
        }
        if (parent.element != Element::dict && element == Element::key) return refuse(p);
    }
    p.stack.push_back(Frame{element, Value{}, false, Value{}});
    Value& value = p.stack.back().value;
    if (element == Element::dict) value.object = Dictionary{};
    if (element == Element::array) value.object = Array{};
    p.text.clear();
}

void on_end(void* user, const XML_Char*) {
    Parse& p = *static_cast<Parse*>(user);
    if (p.failed) return;
    // expat has matched the end tag to the start tag already.
    Frame frame = std::move(p.stack.back());
    p.stack.pop_back();
    if (frame.element == Element::plist) {
        if (!frame.filled) return refuse(p);
        p.root = std::move(frame.value);
        return;
    }
    if (frame.element == Element::dict && frame.filled) return refuse(p);  // a key without value
    if (!holds_values(frame.element) && !finish_leaf(frame.element, p.text, frame.value)) {
        return refuse(p);
    }
    Frame& parent = p.stack.back();
    if (parent.element == Element::plist) {
        parent.value = std::move(frame.value);
        parent.filled = true;
    } else if (parent.element == Element::array) {
        std::get<Array>(parent.value.object).items.push_back(std::move(frame.value));
    } else if (frame.element == Element::key) {
        parent.key = std::move(frame.value);
        parent.filled = true;
    } else {
        std::get<Dictionary>(parent.value.object)
            .entries.push_back({std::move(parent.key), std::move(frame.value)});
        parent.filled = false;
    }
}

void on_text(void* user, const XML_Char* s, int length) {
    Parse& p = *static_cast<Parse*>(user);
    if (p.failed || p.stack.empty()) return;
    const std::string_view text(s, static_cast<std::size_t>(length));
    if (holds_text(p.stack.back().element)) {
        p.text.append(text);
        return;
    }
    for (const char c : text) {
        if (!is_xml_space(c)) return refuse(p);
    }
}

void on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*,
                int has_internal_subset) {
    if (has_internal_subset) refuse(*static_cast<Parse*>(user));
}

void on_entity_declaration(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    refuse(*static_cast<Parse*>(user));
}

// Called for a reference to an entity that is not declared, when an
// external DTD could have declared it: it is not expanded, so it is refused.
void on_skipped_entity(void* user, const XML_Char*, int) { refuse(*static_cast<Parse*>(user)); }

}  // namespace

std::optional<Value> decode_xml(std::span<const std::uint8_t> bytes) {
    const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
        XML_ParserCreate(nullptr), &XML_ParserFree);
    if (!parser) return std::nullopt;
    Parse p{parser.get(), {}, {}, std::nullopt, false};
    XML_SetUserData(parser.get(), &p);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    XML_SetEntityDeclHandler(parser.get(), on_entity_declaration);
    XML_SetSkippedEntityHandler(parser.get(), on_skipped_entity);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

    // expat takes lengths as int.
    constexpr std::size_t chunk = INT_MAX;
    std::size_t done = 0;
    do {
        const std::size_t n = std::min(chunk, bytes.size() - done);
        const bool last = done + n == bytes.size();
        if (XML_Parse(parser.get(), reinterpret_cast<const char*>(bytes.data() + done),
                      static_cast<int>(n), last) != XML_STATUS_OK) {
            return std::nullopt;
        }
        done += n;
    } while (done < bytes.size());
    if (p.failed || !p.root) return std::nullopt;
    return std::move(p.root);
}

}  // namespace tulvane::platform::plist
