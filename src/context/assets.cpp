/*
 * Turns a request path into the bytes and media type of an embedded file. serve_asset shapes the
 * path into a key and tries it and its fallbacks in order through AssetTable::get, which finds the
 * entry by hash and passes its stream to brotli_decompress. A lookup costs one hash and one key
 * comparison, because the index gives no two keys the same slot. The media type follows the key
 * that answered, not the path that was asked for.
 */
#include "context/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "util/text.h"

namespace context {
namespace {

constexpr std::size_t kWindow = 4096;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    // The mask replaces a modulo, which works because asset_slot_count makes the slot count a
    // power of two. Hash and seed must be the ones make_asset_index used, or keys are sought in
    // the wrong slots.
    auto slot = asset_key_hash(key, seed_) & (slots_.size() - 1);
    auto position = slots_[slot];
    if (position == 0 || position > entries_.size()) return nullptr;
    const auto& entry = entries_[position - 1];
    // An unknown key can hash to a used slot, so the full key decides.
    return entry.key == key ? &entry : nullptr;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
    const auto* entry = find(key);
    if (!entry) return std::nullopt;
    return brotli_decompress(entry->stored);
}

std::optional<std::string> brotli_decompress(std::string_view stored) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    std::string out;
    out.reserve(stored.size());
    std::size_t consumed = 0;
    unsigned char window[kWindow];
    for (;;) {
        // This can be 0 once all input is used: the decoder may still hold output, and the loop
        // goes on to drain it.
        std::size_t in_chunk = std::min(kWindow, stored.size() - consumed);
        const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data() + consumed);
        std::size_t available_in = in_chunk;
        std::size_t available_out = kWindow;
        std::uint8_t* next_out = window;
        auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                    &available_out, &next_out, nullptr);
        // `available_in` now counts the bytes left unread, which the next round offers again. With
        // 4,096 given and 96 left, `consumed` grows by 4,000.
        consumed += in_chunk - available_in;
        out.append(reinterpret_cast<const char*>(window), kWindow - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean it is not the stream we stored.
                if (consumed != stored.size()) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // An empty `stored` also ends here, in the first round.
                if (consumed >= stored.size()) return std::nullopt;  // truncated
                break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                break;
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

std::string percent_decode(std::string_view text) {
    std::string raw;
    raw.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                raw.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        raw.push_back(text[i]);
    }
    // UTF-8 is checked after all escapes are joined, since one character can span several of them,
    // as in `%C3%A9`.
    return util::utf8_lossy(raw);
}

std::string_view media_type_for(std::string_view path) {
    struct Row {
        std::string_view extension;
        std::string_view type;
    };
    static constexpr Row kRows[] = {
        {".html", "text/html"},       {".htm", "text/html"},    {".js", "text/javascript"},
        {".mjs", "text/javascript"},  {".css", "text/css"},     {".json", "application/json"},
        {".map", "application/json"}, {".md", "text/markdown"}, {".txt", "text/plain"},
        {".svg", "image/svg+xml"},    {".png", "image/png"},    {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},      {".gif", "image/gif"},    {".webp", "image/webp"},
        {".ico", "image/x-icon"},     {".icns", "image/icns"},  {".avif", "image/avif"},
        {".bmp", "image/bmp"},        {".woff", "font/woff"},   {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},         {".otf", "font/otf"},     {".wasm", "application/wasm"},
    };
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string lower;
    for (char c : name)
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    for (const auto& row : kRows) {
        // Each extension carries its dot, so the row order does not matter: `a.mjs` does not end
        // with `.js`, and `app.js.map` matches only `.map`.
        if (ends_with(lower, row.extension)) return row.type;
    }
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
    std::string_view trimmed = request_path;
    // The slash goes before decoding, so an escaped `%2F` at the end stays part of the name.
    if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    std::string path = percent_decode(trimmed);
    if (path.empty()) path = "index.html";
    std::string key = path.front() == '/' ? path : "/" + path;

    // For `/about/` these are `/about`, `/about.html`, `/about/index.html` and `/index.html`. The
    // last one lets an unknown path still answer with the document.
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        // A stream that does not decompress counts as missing: the next fallback answers.
        if (auto bytes = table.get(candidate)) {
            return ServedAsset{candidate, std::move(*bytes),
                               std::string(media_type_for(candidate))};
        }
    }
    return std::nullopt;
}

}  // namespace context
