// The page's font stacks cut down to the family the web view will really draw with.
//
// WebKitGTK tries the families of a font-family list one after another, and each family the
// system lacks costs it a fontconfig match for every distinct text style at the first layout
// (most of the popover's first layout on a system with none of the named families). Starting
// each stack at the first family the system has gives the same drawing at a fraction of that
// cost. The test for "has" is WebKit's own (through its fontconfig font manager): fontconfig's
// match for the family must carry the family itself or one bound to it by the configuration
// (a preferred or strongly bound alias, as Arial is drawn with Liberation Sans).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One family of a CSS font-family list.
struct FontFamilyEntry {
    std::string name;       // unquoted
    bool generic = false;   // an unquoted generic keyword (sans-serif, monospace ...)
    std::size_t begin = 0;  // where the entry starts in the list's text
};

// The families of a CSS font-family list in order; a quoted name keeps its inner text.
[[nodiscard]] std::vector<FontFamilyEntry> parse_font_families(std::string_view css);

// What the web view asks fontconfig for each generic keyword (its settings' families, e.g.
// sans-serif → "sans-serif"); a keyword not in the map is asked for by its own name.
using GenericFamilies = std::map<std::string, std::string, std::less<>>;

// `css` from its first family that fontconfig has for the regular, bold or italic style: the
// families before it are ones the web view skips for each of those styles, so it draws the same.
// A list with no family had comes back whole. `fontconfig_file` names a configuration to read
// instead of the user's (for tests); empty means the one the web process loads too.
[[nodiscard]] std::string drawn_font_stack(std::string_view css, const GenericFamilies& generics,
                                           const std::string& fontconfig_file = {});

// A user style sheet that sets the page's font stacks (`--font-sans`, `--font-mono`) to the cut
// ones; empty when neither changes.
[[nodiscard]] std::string font_stack_style_sheet(const GenericFamilies& generics);

}  // namespace platform
