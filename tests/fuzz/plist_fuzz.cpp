// libFuzzer target for the property-list readers. Beyond not crashing, a
// decoded store (string keys, data values) must come back unchanged through
// the writer and the binary reader.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "platform/platform.h"

namespace plist = tulvane::platform::plist;

namespace {

// false when the value is not a dictionary of string keys and data values
// without repeated keys.
bool as_store(const plist::Value& value, std::map<std::string, std::string>& out) {
    const auto* dict = std::get_if<plist::Dictionary>(&value.object);
    if (dict == nullptr) return false;
    for (const auto& [key, data] : dict->entries) {
        const auto* k = std::get_if<plist::String>(&key.object);
        const auto* d = std::get_if<plist::Data>(&data.object);
        if (k == nullptr || d == nullptr || !out.emplace(k->text, d->bytes).second) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = plist::decode({data, size});
    std::map<std::string, std::string> store;
    if (!value || !as_store(*value, store)) return 0;
    std::string encoded;
    // Decoded strings are always UTF-8, so the writer must take every key.
    if (!plist::encode_binary_dictionary(store, encoded)) __builtin_trap();
    const auto again =
        plist::decode({reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()});
    std::map<std::string, std::string> round_trip;
    if (!again || !as_store(*again, round_trip) || round_trip != store) __builtin_trap();
    return 0;
}
