// (in progress)
#include "platform/platform.h"
namespace tulvane::platform::plist {
std::optional<Value> decode(std::span<const std::uint8_t>) { return std::nullopt; }
bool encode_binary_dictionary(const std::map<std::string, std::string>&, std::string&) { return false; }
}
