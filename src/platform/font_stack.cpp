#include "platform/font_stack.h"

#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <array>
#include <memory>

// The page's stacks as its style sheet declares them (generated from ui/src/index.css).
#include "font_stacks.inc"

namespace platform {

namespace {

constexpr std::array<std::string_view, 5> kGenericKeywords = {"serif", "sans-serif", "monospace",
                                                              "cursive", "fantasy"};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

struct PatternFree {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;
struct ConfigFree {
    void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
using Config = std::unique_ptr<FcConfig, ConfigFree>;

// The web view's font manager compares at most this many names on each side.
constexpr int kNamesCompared = 16;

// The configured pattern's families that count as the requested one: all of them up to the last
// strongly bound one (the requested family, the ones the configuration prefers to it, its strong
// aliases). The weak defaults after it (the catch-all sans-serif a configuration appends to every
// family, and what that expands to) do not count, except in a pattern with no strong family.
std::vector<std::string> accepted_families(const FcPattern* configured) {
    std::vector<std::string> families;
    std::size_t strong_end = 0;
    FcValue value;
    FcValueBinding binding;
    for (int i = 0;
         FcPatternGetWithBinding(configured, FC_FAMILY, i, &value, &binding) == FcResultMatch;
         ++i) {
        if (value.type != FcTypeString) continue;
        families.emplace_back(reinterpret_cast<const char*>(value.u.s));
        if (binding != FcValueBindingWeak) strong_end = families.size();
    }
    if (strong_end > 0) families.resize(strong_end);
    if (families.size() > kNamesCompared) families.resize(kNamesCompared);
    return families;
}

// Whether the web view draws `family` in this style with that family, that is whether
// fontconfig's match carries one of the families that count as it.
bool draws_family(FcConfig* config, const std::string& family, int weight, int slant) {
    Pattern pattern(FcPatternCreate());
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, weight);
    FcPatternAddInteger(pattern.get(), FC_WIDTH, FC_WIDTH_NORMAL);
    FcPatternAddInteger(pattern.get(), FC_SLANT, slant);
    FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());

    FcResult result;
    Pattern font(FcFontMatch(config, pattern.get(), &result));
    if (!font) return false;
    FcChar8* file = nullptr;
    if (FcPatternGetString(font.get(), FC_FILE, 0, &file) != FcResultMatch ||
        access(reinterpret_cast<const char*>(file), R_OK) != 0)
        return false;

    auto accepted = accepted_families(pattern.get());
    FcChar8* name = nullptr;
    for (int i = 0;
         i < kNamesCompared && FcPatternGetString(font.get(), FC_FAMILY, i, &name) == FcResultMatch;
         ++i) {
        for (const auto& wanted : accepted) {
            if (FcStrCmpIgnoreCase(name, reinterpret_cast<const FcChar8*>(wanted.c_str())) == 0)
                return true;
        }
    }
    return false;
}

struct Style {
    int weight;
    int slant;
};
constexpr std::array<Style, 3> kStyles = {Style{FC_WEIGHT_REGULAR, FC_SLANT_ROMAN},
                                          Style{FC_WEIGHT_BOLD, FC_SLANT_ROMAN},
                                          Style{FC_WEIGHT_REGULAR, FC_SLANT_ITALIC}};

std::string drawn_stack(std::string_view css, const GenericFamilies& generics, FcConfig* config) {
    for (const auto& entry : parse_font_families(css)) {
        std::string family = entry.name;
        if (entry.generic) {
            if (auto it = generics.find(entry.name); it != generics.end()) family = it->second;
        }
        for (const auto& style : kStyles) {
            if (draws_family(config, family, style.weight, style.slant))
                return std::string(css.substr(entry.begin));
        }
    }
    return std::string(css);
}

}  // namespace

std::vector<FontFamilyEntry> parse_font_families(std::string_view css) {
    std::vector<FontFamilyEntry> entries;
    std::size_t i = 0;
    while (i < css.size()) {
        while (i < css.size() && (is_blank(css[i]) || css[i] == ',')) ++i;
        if (i >= css.size()) break;
        FontFamilyEntry entry;
        entry.begin = i;
        if (css[i] == '"' || css[i] == '\'') {
            char quote = css[i++];
            while (i < css.size() && css[i] != quote) {
                if (css[i] == '\\' && i + 1 < css.size()) ++i;
                entry.name += css[i++];
            }
            ++i;  // the closing quote
            while (i < css.size() && css[i] != ',') ++i;
        } else {
            // Unquoted: identifiers joined by single blanks.
            std::string name;
            while (i < css.size() && css[i] != ',') name += css[i++];
            while (!name.empty() && is_blank(name.back())) name.pop_back();
            std::string collapsed;
            for (char c : name) {
                if (is_blank(c)) {
                    if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
                } else {
                    collapsed += c;
                }
            }
            entry.name = collapsed;
            for (auto keyword : kGenericKeywords)
                entry.generic = entry.generic || keyword == collapsed;
        }
        if (!entry.name.empty()) entries.push_back(std::move(entry));
    }
    return entries;
}

std::string drawn_font_stack(std::string_view css, const GenericFamilies& generics,
                             const std::string& fontconfig_file) {
    if (fontconfig_file.empty()) {
        FcConfig* current = FcConfigReference(nullptr);
        if (!current) return std::string(css);
        auto stack = drawn_stack(css, generics, current);
        FcConfigDestroy(current);
        return stack;
    }
    Config config(FcConfigCreate());
    if (!FcConfigParseAndLoad(config.get(),
                              reinterpret_cast<const FcChar8*>(fontconfig_file.c_str()), FcTrue) ||
        !FcConfigBuildFonts(config.get()))
        return std::string(css);
    return drawn_stack(css, generics, config.get());
}

std::string font_stack_style_sheet(const GenericFamilies& generics) {
    std::string rules;
    struct Stack {
        std::string_view property;
        std::string_view css;
    };
    for (const auto& [property, css] :
         {Stack{"--font-sans", kPageFontSans}, Stack{"--font-mono", kPageFontMono}}) {
        auto drawn = drawn_font_stack(css, generics);
        if (drawn == css) continue;
        // Important at the user level beats the page's own declaration of the property.
        rules += std::string(property) + ": " + drawn + " !important; ";
    }
    return rules.empty() ? std::string() : ":root { " + rules + "}";
}

}  // namespace platform
