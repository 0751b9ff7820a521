/*
 * Compresses small pages in memory, indexes them in an AssetTable and checks how a request turns
 * into bytes. Lookup by exact key, the choice of key for a request path, Brotli decompression and
 * percent decoding are tested one by one, so a failure points at one step. The Fixture has to
 * build its parts in order: stored streams first, then the entries that refer to them, then the
 * index, then the table that joins entries, slots and seed. A second table has its index computed
 * by the compiler, with many names that carry content hashes.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "context/assets.h"

namespace {

// The size variable works both ways: it goes in as the capacity of the buffer and comes back as
// the length written. The final resize has to use it, because leftover zero bytes would follow the
// end of the stream and brotli_decompress refuses trailing bytes.
std::string compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                      reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

// A small page build: the document, a bundle, a release note, the empty placeholder, and one
// entry whose stream is broken.
struct Fixture {
    // The members depend on each other and are initialised in the order of their declaration, so
    // this order has to stay. The text comes to 388,890 bytes: 20,000 lines with 15 fixed
    // characters each, plus 88,890 digits.
    std::string big = [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "console.log(" + std::to_string(i) + ");\n";
        return s;
    }();
    // The broken entry passes its length of 10 explicitly, since its third byte is zero and a
    // plain C string would end there.
    std::vector<std::string> stored = {
        compress("<!doctype html><title>Orvel Launcher</title>"),
        compress(big),
        compress("# 0.1.3\n- things\n"),
        compress(""),
        std::string("\x1b\xff\x00garbage", 10),
        compress("<p>view</p>"),
    };
    std::array<context::AssetEntry, 6> entries{{
        {"/index.html", stored[0]},
        {"/assets/index-abc.js", stored[1]},
        {"/release-notes/0.1.3.md", stored[2]},
        {"/release/.gitkeep", stored[3]},
        {"/broken.css", stored[4]},
        {"/docs/index.html", stored[5]},
    }};
    context::AssetIndex<6> index = context::make_asset_index(entries);
    // A slot has meaning only together with the seed it was computed with, so both must come from
    // the same index and that index from these same entries.
    context::AssetTable table{entries, index.slots, index.seed};
};

TEST(ContextAssets, EveryKeyIsFoundThroughThePerfectHashAndOthersAreNot) {
    Fixture f;
    for (const auto& entry : f.entries) {
        const auto* found = f.table.find(entry.key);
        ASSERT_NE(found, nullptr) << entry.key;
        EXPECT_EQ(found->key, entry.key);
    }
    // A hash gives a slot for absent strings too, so the table has to compare the key it finds
    // there. The near misses cover a missing slash, a missing last letter and one changed letter.
    // Adding the slash is the work of serve_asset, not of find.
    for (std::string_view absent : {"", "/", "index.html", "/index.htm", "/assets/index-abd.js"}) {
        EXPECT_EQ(f.table.find(absent), nullptr) << absent;
    }
}

TEST(ContextAssets, RequestPathsResolveByTheLookupOrder) {
    Fixture f;
    struct Case {
        std::string_view request;
        std::string_view key;
        std::string_view type;
    };
    // The cases show a missing leading slash added, a trailing one dropped, escapes decoded in
    // either letter case, a folder answered by its index.html, and the root document given for the
    // rest. The media type follows the key that was found: /settings/app/42 has no extension and
    // is served as text/html.
    const Case cases[] = {
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"index.html", "/index.html", "text/html"},
        {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
        {"/assets/index-abc.js/", "/assets/index-abc.js", "text/javascript"},
        {"/release-notes/0.1.3%2Emd", "/release-notes/0.1.3.md", "text/markdown"},
        {"/release-notes/0%2e1%2e3.md", "/release-notes/0.1.3.md", "text/markdown"},
        {"/release/.gitkeep", "/release/.gitkeep", "application/octet-stream"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/settings/app/42", "/index.html", "text/html"},
        {"/broken.css", "/index.html", "text/html"},  // a broken stream counts as missing
        {"/%zz%4", "/index.html", "text/html"},       // malformed escapes stay literal
        {"/release%2Fnotes", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        auto served = context::serve_asset(f.table, c.request);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->key, c.key) << c.request;
        EXPECT_EQ(served->media_type, c.type) << c.request;
    }
}

TEST(ContextAssets, ContentIsDecompressedWholeAndTheEmptyFileStaysEmpty) {
    Fixture f;
    auto bundle = context::serve_asset(f.table, "/assets/index-abc.js");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bytes, f.big);  // far larger than one 4,096-byte window
    // An empty file still has a compressed stream of at least one byte, so it decompresses to
    // nothing successfully and must not be taken for a missing asset.
    auto empty = context::serve_asset(f.table, "/release/.gitkeep");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->bytes, "");
}

// The page's build names its scripts by content hash, so the keys change with every build; a
// page of a few dozen scripts must still find its index at compile time, whatever the names.
constexpr auto kManyAssets = [] {
    std::array<context::AssetEntry, 48> entries{};
    constexpr std::string_view names[] = {
        "/assets/AddAppWizard-D9CHt9AA.js",   "/assets/AppActionsMenu-B7dGzvpL.js",
        "/assets/BulkImport-r7XYs2t1.js",     "/assets/ClearCacheDialog-D7fZbFNk.js",
        "/assets/ConfirmDialog-BuZ4y1kE.js",  "/assets/CustomCommandsDialog-DBlM22Hk.js",
        "/assets/LogWindow-D-nMZoCG.js",      "/assets/PortConflictDialog-D0B887FE.js",
        "/assets/PortsWindow-xRmSxxmz.js",    "/assets/RunCommandDialog-C_urU4fD.js",
        "/assets/SettingsWindow-BiEnBwms.js", "/assets/SetupCursorDialog-B26JfFOw.js",
        "/assets/Sheet-dgy6PFRD.js",          "/assets/Switch-LEGgqQxL.js",
        "/assets/WindowHeader-DPmwOEb3.js",   "/assets/WizardSheet-BX_ffpPE.js",
    };
    // Each name three times, cut by none, one and two characters: 48 distinct keys.
    for (std::size_t at = 0; at < entries.size(); ++at) {
        // The remainder picks the name and the quotient the number of characters cut: 37 gives
        // names[5] with two characters removed, so the key ends in "Hk." instead of "Hk.js".
        auto name = names[at % 16];
        entries[at].key = name.substr(0, name.size() - at / 16);
    }
    return entries;
}();
// Being constexpr, the index must be finished within the compiler's evaluation limits; a search
// that takes too many steps breaks the build, not a test.
constexpr auto kManyAssetsIndex = context::make_asset_index(kManyAssets);

TEST(ContextAssets, APageOfManyHashedScriptsGetsItsIndexAtCompileTime) {
    context::AssetTable table{kManyAssets, kManyAssetsIndex.slots, kManyAssetsIndex.seed};
    for (const auto& entry : kManyAssets) {
        const auto* found = table.find(entry.key);
        ASSERT_NE(found, nullptr) << entry.key;
        EXPECT_EQ(found->key, entry.key);
    }
}

TEST(ContextAssets, BrokenOrTruncatedStreamsDoNotDecompress) {
    auto good = compress(std::string(10000, 'x') + "tail");
    EXPECT_TRUE(context::brotli_decompress(good));
    // Success needs the stream to end exactly where the input ends: one byte less is an unfinished
    // stream, and four bytes more are refused although the content before them is complete.
    EXPECT_FALSE(context::brotli_decompress(good.substr(0, good.size() - 1)));
    EXPECT_FALSE(context::brotli_decompress(good + "junk"));
    EXPECT_FALSE(context::brotli_decompress(""));
    EXPECT_FALSE(context::brotli_decompress("plain text, not brotli"));
}

TEST(ContextAssets, WithoutTheDocumentAMissingPathIsNotFound) {
    auto stored = compress("body{}");
    std::array<context::AssetEntry, 1> entries{{{"/assets/a.css", stored}}};
    auto index = context::make_asset_index(entries);
    context::AssetTable table{entries, index.slots, index.seed};
    EXPECT_TRUE(context::serve_asset(table, "/assets/a.css"));
    // Both requests would fall back to /index.html. With that key absent from the table there is
    // nothing left to serve, so the answer is empty.
    EXPECT_FALSE(context::serve_asset(table, "/"));
    EXPECT_FALSE(context::serve_asset(table, "/anything"));
}

TEST(ContextAssets, PercentDecodingReplacesInvalidUtf8) {
    EXPECT_EQ(context::percent_decode("/a%20b"), "/a b");
    // Two escapes form one character here, so bytes must be decoded first and checked as UTF-8
    // afterwards. A lone FF can't occur in UTF-8 and becomes U+FFFD, whose three bytes are EF BF
    // BD.
    EXPECT_EQ(context::percent_decode("/%C3%A9t%C3%A9"), "/\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(context::percent_decode("/%FF"), "/\xEF\xBF\xBD");
    EXPECT_EQ(context::percent_decode("/100%"), "/100%");
}

}  // namespace
