// Decode and encode of stores of 10, 1,000 and 100,000 entries with 32-byte
// values, by the platform layer's codec and by libplist on the same bytes.
// Items are entries, so the reported rate is per entry.
//
// The stores are built once, before any benchmark runs: a store built after
// others were freed lies scattered over the heap, and a walk over it measures
// the allocator's history more than the encoder.
#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/platform.h"

namespace plist = tulvane::platform::plist;

namespace {

// make_store appends four bytes per step, so only a multiple of 4 gives exactly this length; 30
// would still produce 32 bytes.
constexpr std::size_t value_size = 32;

// NAME_000000 ... with distinct values, so that no uniquing shortens the file.
std::map<std::string, std::string> make_store(std::int64_t entries) {
    std::map<std::string, std::string> store;
    char key[32];
    for (std::int64_t i = 0; i < entries; ++i) {
        // Zero padding makes the map's text order the numeric order up to six digits; the largest
        // index built here is 99999.
        std::snprintf(key, sizeof key, "NAME_%06lld", static_cast<long long>(i));
        std::string value;
        for (std::size_t k = 0; k < value_size; k += 4) {
            // Appends the low 32 bits of i, highest byte first, and the outer loop repeats them
            // eight times. For i = 258 each group is 00 00 01 02.
            for (int shift = 24; shift >= 0; shift -= 8)
                value += static_cast<char>(i >> shift & 0xFF);
        }
        store.emplace(key, value);
    }
    return store;
}

// The caller owns the returned tree and must release it with plist_free. A null root after the
// call is what marks a failed parse, which ends the program.
plist_t libplist_tree(const std::string& bytes) {
    plist_t root = nullptr;
    plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    if (root == nullptr) std::abort();
    return root;
}

std::string xml_of(plist_t tree) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(tree, &xml, &length);
    // Copied by explicit length, because the buffer belongs to libplist and is released just
    // below.
    std::string out(xml, length);
    plist_to_xml_free(xml);
    return out;
}

struct Fixture {
    std::map<std::string, std::string> store;
    std::string binary;
    std::string xml;
    plist_t tree;  // libplist's form of the same store
};

// main fills this map before the benchmarks run. A std::map keeps its elements in place, so
// references to one fixture survive the insertion of the next.
std::map<std::int64_t, Fixture>& fixtures() {
    static std::map<std::int64_t, Fixture> all;
    return all;
}

const Fixture& fixture(const benchmark::State& state) { return fixtures().at(state.range(0)); }

// The span owns nothing: the string must outlive it, which holds for the fixtures' strings.
std::span<const std::uint8_t> as_span(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// An empty result, a root that is no dictionary and a wrong entry count all end in SkipWithError,
// after which the benchmark's timed loop does not run.
void check_entries(benchmark::State& state, const std::optional<plist::Value>& value) {
    const auto* dict = value ? std::get_if<plist::Dictionary>(&value->object) : nullptr;
    if (dict == nullptr || static_cast<std::int64_t>(dict->entries.size()) != state.range(0)) {
        state.SkipWithError("wrong result");
    }
}

void decode_binary_tulvane(benchmark::State& state) {
    const auto bytes = as_span(fixture(state).binary);
    // Checked once outside the loop, so that the check adds nothing to the measured time.
    check_entries(state, plist::decode(bytes));
    for (auto _ : state) {
        // The value is destroyed at the end of each pass, so its release is timed, as plist_free
        // is in the libplist counterpart.
        auto value = plist::decode(bytes);
        benchmark::DoNotOptimize(value);
    }
    // Turns passes into entries: 500 passes over 1,000 entries count as 500,000 items.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void decode_binary_libplist(benchmark::State& state) {
    const std::string& bytes = fixture(state).binary;
    for (auto _ : state) {
        plist_t root = nullptr;
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
        benchmark::DoNotOptimize(root);
        plist_free(root);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void decode_xml_tulvane(benchmark::State& state) {
    const auto bytes = as_span(fixture(state).xml);
    check_entries(state, plist::decode(bytes));
    for (auto _ : state) {
        // The same call as for the binary form; nothing but the bytes tells the decoder which
        // format it has.
        auto value = plist::decode(bytes);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void decode_xml_libplist(benchmark::State& state) {
    const std::string& bytes = fixture(state).xml;
    for (auto _ : state) {
        plist_t root = nullptr;
        plist_from_xml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
        benchmark::DoNotOptimize(root);
        plist_free(root);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Each encoder starts from its own in-memory form of the same store.
void encode_tulvane(benchmark::State& state) {
    const auto& store = fixture(state).store;
    for (auto _ : state) {
        // A new string each pass keeps the allocation of the output in the measurement; libplist
        // likewise hands back a new buffer each time.
        std::string bytes;
        plist::encode_binary_dictionary(store, bytes);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void encode_libplist(benchmark::State& state) {
    // Borrowed from the fixture and reused by every pass, so it must not be freed here.
    plist_t tree = fixture(state).tree;
    for (auto _ : state) {
        char* bytes = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(tree, &bytes, &length);
        benchmark::DoNotOptimize(bytes);
        plist_to_bin_free(bytes);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Must cover each size in STORE_SIZES: fixture() looks sizes up with at(), which throws for one
// that main did not build.
constexpr std::int64_t store_sizes[] = {10, 1000, 100000};

#define STORE_SIZES ->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)
// Registration happens during static initialization, but the functions run only from
// RunSpecifiedBenchmarks, when main has filled the fixtures.
BENCHMARK(decode_binary_tulvane) STORE_SIZES;
BENCHMARK(decode_binary_libplist) STORE_SIZES;
BENCHMARK(encode_tulvane) STORE_SIZES;
BENCHMARK(encode_libplist) STORE_SIZES;
BENCHMARK(decode_xml_tulvane) STORE_SIZES;
BENCHMARK(decode_xml_libplist) STORE_SIZES;

}  // namespace

int main(int argc, char** argv) {
    for (const std::int64_t n : store_sizes) {
        Fixture& f = fixtures()[n];
        f.store = make_store(n);
        // The order matters: libplist's tree is parsed from these bytes and the XML is written
        // from that tree, so all forms hold the same entries.
        if (!plist::encode_binary_dictionary(f.store, f.binary)) return 1;
        f.tree = libplist_tree(f.binary);
        if (plist_dict_get_size(f.tree) != static_cast<std::uint32_t>(n)) return 1;
        f.xml = xml_of(f.tree);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Fixture has no destructor that frees its tree, and encode_libplist reads the trees, so they
    // are released only after the last run.
    for (auto& [n, f] : fixtures())
        plist_free(f.tree);
    return 0;
}
