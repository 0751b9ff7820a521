// The embedded web assets: every file of the page's build stored as one brotli stream, looked up
// through a perfect hash computed by the compiler, decompressed anew on every request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace context {

struct AssetEntry {
    std::string_view key;     // "/index.html", "/assets/index-1a2b.js", ...
    std::string_view stored;  // the brotli stream
};

// FNV-1a over the key, mixed with a seed the build searches for.
constexpr std::uint32_t asset_key_hash(std::string_view key, std::uint32_t seed) {
    std::uint32_t h = 2166136261u ^ seed;
    for (char c : key) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    h ^= h >> 15;
    h *= 0x2c1b3c6dU;
    h ^= h >> 12;
    return h;
}

// Slot count: a power of two at least the key count squared. Then a seed without a clash is found
// in about two tries whatever the count; with twice the key count, the tries grow exponentially
// with the count, and a page of about thirty files could exceed the compiler's constant-evaluation
// budget, depending on the content hashes in their names.
constexpr std::size_t asset_slot_count(std::size_t keys) {
    std::size_t n = 2;
    while (n < keys * keys) n *= 2;
    return n;
}

template <std::size_t N>
struct AssetIndex {
    static constexpr std::size_t kSlots = asset_slot_count(N);
    std::uint32_t seed = 0;
    // Entry position + 1 per slot; 0 marks an empty slot.
    std::array<std::uint16_t, kSlots> slots{};
};

// Searches a seed under which no two keys share a slot. Meant for constant evaluation, so the
// program never builds a table at start-up.
template <std::size_t N>
constexpr AssetIndex<N> make_asset_index(const std::array<AssetEntry, N>& entries) {
    static_assert(N < 65535, "too many assets for the index");
    AssetIndex<N> index;
    for (std::uint32_t seed = 0;; ++seed) {
        std::array<std::uint16_t, AssetIndex<N>::kSlots> slots{};
        bool clash = false;
        for (std::size_t i = 0; i < N && !clash; ++i) {
            auto slot = asset_key_hash(entries[i].key, seed) & (AssetIndex<N>::kSlots - 1);
            if (slots[slot] != 0)
                clash = true;
            else
                slots[slot] = static_cast<std::uint16_t>(i + 1);
        }
        if (!clash) {
            index.seed = seed;
            index.slots = slots;
            return index;
        }
    }
}

class AssetTable {
  public:
    constexpr AssetTable(std::span<const AssetEntry> entries, std::span<const std::uint16_t> slots,
                         std::uint32_t seed)
        : entries_(entries), slots_(slots), seed_(seed) {}

    [[nodiscard]] const AssetEntry* find(std::string_view key) const;

    // The file's bytes, or none when the key is absent or its stream does not decompress.
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;

    [[nodiscard]] std::span<const AssetEntry> entries() const { return entries_; }

  private:
    std::span<const AssetEntry> entries_;
    std::span<const std::uint16_t> slots_;
    std::uint32_t seed_;
};

// One brotli stream decompressed through 4,096-byte windows; none when the stream is broken or
// truncated.
[[nodiscard]] std::optional<std::string> brotli_decompress(std::string_view stored);

struct ServedAsset {
    std::string key;  // the key that answered, after the fallbacks
    std::string bytes;
    std::string media_type;
};

// Answers a request path of the program's own scheme: one trailing "/" removed, percent-decoded,
// then the key itself, key + ".html", key + "/index.html" and finally "/index.html". None only
// when even the document is missing.
[[nodiscard]] std::optional<ServedAsset> serve_asset(const AssetTable& table,
                                                     std::string_view request_path);

// "%41" -> "A"; a malformed escape stays as written; the result is read as UTF-8 with invalid
// sequences replaced.
[[nodiscard]] std::string percent_decode(std::string_view text);

// The media type for a file name by its extension (application/octet-stream when unknown).
[[nodiscard]] std::string_view media_type_for(std::string_view path);

// The table generated from the page's build (defined by the GUI build only).
[[nodiscard]] const AssetTable& embedded_assets();

}  // namespace context
