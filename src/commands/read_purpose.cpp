#include "commands/read_purpose.h"

#include <vector>

#include "platform/platform.h"

namespace tulvane {

namespace {

// The line fits an 80-column terminal: its words, the names (cut first to
// names_room when the command needs the rest) and the command in what
// is left.
constexpr std::size_t line_width = 80;
constexpr std::size_t names_room = 28;
constexpr std::string_view cut_mark = "...";

// An argument as a shell would take it back: quoted when it holds anything
// but the characters of a plain word, so that the words can be told apart.
std::string shell_word(std::string_view argument) {
    constexpr std::string_view plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./=:,+@%-";
    if (!argument.empty() && argument.find_first_not_of(plain) == std::string_view::npos)
        return std::string(argument);
    std::string quoted = "'";
    for (const char c : argument) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The text cut at a character boundary to room bytes, the cut marked.
std::string listed_or_cut(std::string text, std::size_t room) {
    if (text.size() <= room) return text;
    std::size_t length = room - cut_mark.size();
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0u) == 0x80u)
        --length;
    text.resize(length);
    return text + std::string(cut_mark);
}

// The text escaped as the terminal shows it, then cut to room bytes.
std::string shown(std::string_view text, std::size_t room) {
    return listed_or_cut(platform::printable(text), room);
}

// "A, B, C", or as many as fit in room with "and N more".
std::string name_list(std::span<const std::string_view> names, std::size_t room) {
    std::string list;
    for (std::size_t listed = 0; listed < names.size(); ++listed) {
        const std::string name = platform::printable(names[listed]);
        const std::size_t left = names.size() - listed - 1;
        // What the rest would take if this were the last one listed.
        const std::string more = left == 0 ? "" : " and " + std::to_string(left) + " more";
        const std::string with = list.empty() ? name : list + ", " + name;
        if (listed > 0 && with.size() + more.size() > room) {
            const std::string rest = " and " + std::to_string(names.size() - listed) + " more";
            return listed_or_cut(list, room - rest.size()) + rest;
        }
        list = with;
    }
    return listed_or_cut(list, room);
}

std::vector<std::string_view> views(std::span<char* const> words) {
    return {words.begin(), words.end()};
}

}  // namespace

std::string run_purpose(std::span<char* const> command, std::span<char* const> names) {
    constexpr std::string_view start = "The command ";
    constexpr std::string_view middle = " will get ";
    const std::string listed = name_list(views(names), names_room);
    const std::size_t room = line_width - start.size() - middle.size() - listed.size() - 1;
    std::string words;
    for (const char* argument : command) {
        if (!words.empty()) words += ' ';
        words += shell_word(argument);
        if (words.size() > room) break;
    }
    return std::string(start) + shown(words, room) + std::string(middle) + listed + ".";
}

std::string change_purpose(std::string_view verb, std::span<const std::string_view> names) {
    const std::string start = "The read is to " + std::string(verb) + " ";
    return start + name_list(names, line_width - start.size() - 1) + ".";
}

std::string change_purpose(std::string_view verb, std::span<char* const> names) {
    return change_purpose(verb, views(names));
}

}  // namespace tulvane
