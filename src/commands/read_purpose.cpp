#include "commands/read_purpose.h"

#include <vector>

#include "platform/platform.h"

namespace tulvane {

namespace {

// Room for the command and for the names, in bytes: with the words around
// them the line fits an 80-column terminal for the usual commands, and a
// longer one is cut instead of wrapping the question out of sight.
constexpr std::size_t command_room = 48;
constexpr std::size_t names_room = 36;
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

// The text escaped as the terminal shows it, then cut at a character
// boundary to room bytes, the cut marked.
std::string shown(std::string_view text, std::size_t room) {
    std::string escaped = platform::printable(text);
    if (escaped.size() <= room) return escaped;
    std::size_t length = room - cut_mark.size();
    while (length > 0 && (static_cast<unsigned char>(escaped[length]) & 0xC0u) == 0x80u)
        --length;
    escaped.resize(length);
    return escaped + std::string(cut_mark);
}

// "A, B, C", or as many as fit and "and N more".
std::string name_list(std::span<const std::string_view> names) {
    std::string list;
    std::size_t listed = 0;
    for (; listed < names.size(); ++listed) {
        const std::string name = platform::printable(names[listed]);
        const std::size_t needed = list.size() + (listed == 0 ? 0 : 2) + name.size();
        if (listed > 0 && needed > names_room) break;
        if (listed > 0) list += ", ";
        list += shown(name, names_room);
    }
    if (listed < names.size()) list += " and " + std::to_string(names.size() - listed) + " more";
    return list;
}

std::vector<std::string_view> views(std::span<char* const> words) {
    return {words.begin(), words.end()};
}

}  // namespace

std::string run_purpose(std::span<char* const> command, std::span<char* const> names) {
    std::string words;
    for (const char* argument : command) {
        if (!words.empty()) words += ' ';
        words += shell_word(argument);
        if (words.size() > command_room) break;
    }
    return "The command " + shown(words, command_room) + " will get " + name_list(views(names)) +
           ".";
}

std::string change_purpose(std::string_view verb, std::span<const std::string_view> names) {
    return "The read is to " + std::string(verb) + " " + name_list(names) + ".";
}

std::string change_purpose(std::string_view verb, std::span<char* const> names) {
    return change_purpose(verb, views(names));
}

}  // namespace tulvane
