// The text rules project inspection is written in: Unicode lower case, white-space words, and the
// guarded reading of project files.
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>

#include "project/project.h"
#include "project/project_files.h"
#include "util/json.h"
#include "util/text.h"

namespace project {
namespace {

// glibc's C.UTF-8 holds the Unicode simple case mappings whatever the user's locale is.
locale_t unicode_ctype() {
    // Made once, on first use, and kept for the whole run. It is null where the system lacks
    // C.UTF-8, so callers test it before passing it to the wide-character functions.
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return loc;
}

bool is_cased_letter(char32_t c, locale_t loc) {
    auto w = static_cast<wint_t>(c);
    return loc ? (::iswupper_l(w, loc) || ::iswlower_l(w, loc)) : false;
}

// Combining marks and the like, which final-sigma context looks through.
bool is_case_ignorable(char32_t c) {
    return (c >= 0x0300 && c <= 0x036F) || c == 0x0027 || c == 0x00AD || c == 0x2019 ||
           c == 0x00B7 || c == 0x02BC;
}

// Σ lowers to ς at the end of a word, σ elsewhere.
bool is_final_sigma(const std::u32string& cps, std::size_t at, locale_t loc) {
    // Only the nearest character that is not ignorable counts on each side. In "ΑΣ" the sigma has
    // Α before it and nothing after, so it is final; in "ΑΣΑ" the following letter makes it
    // medial, and a lone "Σ" fails the first test.
    std::size_t i = at;
    bool cased_before = false;
    while (i > 0) {
        --i;
        if (is_case_ignorable(cps[i])) continue;
        cased_before = is_cased_letter(cps[i], loc);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t j = at + 1; j < cps.size(); ++j) {
        if (is_case_ignorable(cps[j])) continue;
        return !is_cased_letter(cps[j], loc);
    }
    return true;
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // Pure ASCII needs neither decoding nor the locale.
    if (ascii) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    locale_t loc = unicode_ctype();
    std::u32string cps = util::decode_utf8(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t c = cps[i];
        // towlower_l maps one code point to one, so this letter is written by hand.
        if (c == 0x0130) {  // İ has a two-code-point lower case: i and a combining dot above
            out.push_back('i');
            util::append_utf8(out, 0x0307);
        } else if (c == 0x03A3) {
            util::append_utf8(out, is_final_sigma(cps, i, loc) ? 0x03C2 : 0x03C3);
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        } else {
            // Without the locale, characters beyond ASCII keep their case.
            util::append_utf8(
                out, loc ? static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc)) : c);
        }
    }
    return out;
}

// The words are views into `text`, which must outlive them. Runs of white space give no empty
// words: " a  b" yields "a" and "b", and blank text yields an empty list.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t n = files::space_length_at(text, i); n > 0) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
            i += n;
        } else {
            if (start == std::string_view::npos) start = i;
            // Stepping by single bytes is enough inside a word: a UTF-8 continuation byte is never
            // one of the first bytes space_length_at accepts.
            ++i;
        }
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

// Text made only of the listed characters comes back as it is. Everything else is put in single
// quotes, where a shell expands nothing; empty text becomes '' so that it still counts as one
// argument.
std::string shell_word(std::string_view text) {
    auto literal = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c >= 0x80 ||
               std::string_view("_-:@./+=,%").find(static_cast<char>(c)) != std::string_view::npos;
    };
    bool plain = !text.empty();
    for (char c : text) plain = plain && literal(static_cast<unsigned char>(c));
    if (plain) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        // A single quote cannot be escaped inside single quotes, so the string is closed, an
        // escaped quote added and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

namespace files {

// Answers the byte length of the white-space character starting at `at`, or 0 when there is none,
// so callers can step over it whole.
std::size_t space_length_at(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t k) -> unsigned {
        // 0x100 equals no byte, so a sequence cut off by the end of the text fails its comparisons
        // instead of reading past it.
        return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0x100U;
    };
    unsigned b0 = byte(0);
    if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
    if (b0 == 0xC2) return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;
    if (b0 == 0xE1) return (byte(1) == 0x9A && byte(2) == 0x80) ? 3 : 0;
    if (b0 == 0xE2) {
        unsigned b1 = byte(1), b2 = byte(2);
        // The upper bound 0x8A stops before the zero-width space, E2 80 8B, which therefore stays
        // part of a word.
        if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;
        return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;
    }
    if (b0 == 0xE3) return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;
    return 0;
}

namespace {

// A NUL inside a path would cut it short at the system call and name another file.
bool usable(const std::filesystem::path& path) {
    return path.native().find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> read_text(const std::filesystem::path& path) {
    if (!usable(path)) return std::nullopt;
    // O_NONBLOCK: a FIFO named like a manifest must not hang the inspection.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> result;
    struct stat st {};
    // Checked on the open descriptor, so the file examined is the one read even if the path is
    // replaced meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uintmax_t>(st.st_size) <= kMaxProjectFileBytes) {
        std::string out;
        char buffer[65536];
        bool ok = true;
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (n == 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
            // The file may grow after fstat, so the limit is applied again to what was really
            // read; the text overshoots it by at most one buffer.
            if (out.size() > kMaxProjectFileBytes) {
                ok = false;
                break;
            }
        }
        // Text that is not valid UTF-8 gives the same empty answer as a missing or oversized file.
        if (ok && util::is_valid_utf8(out)) result = std::move(out);
    }
    ::close(fd);
    return result;
}

namespace {

std::optional<nlohmann::json> parse_file(const std::filesystem::path& path) {
    auto text = read_text(path);
    if (!text) return std::nullopt;
    return util::parse_json_bounded<nlohmann::json>(*text);
}

}  // namespace

std::optional<nlohmann::json> read_json(const std::filesystem::path& path) {
    // While a ReadOnce lives on this thread, repeated reads of a path share one parse, and later
    // changes on disk go unseen.
    if (auto* once = ReadOnce::current()) return once->json(path);
    return parse_file(path);
}

bool is_file(const std::filesystem::path& path) {
    if (!usable(path)) return false;
    std::error_code ec;
    // The error_code form answers false for a missing or unreachable path instead of throwing.
    // Links are followed.
    return std::filesystem::is_regular_file(path, ec);
}

bool is_dir(const std::filesystem::path& path) {
    if (!usable(path)) return false;
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

}  // namespace files
}  // namespace project

namespace project {
namespace {

// One per thread, so the cache needs no lock, and work handed to another thread does not use it.
thread_local ReadOnce* t_read_once = nullptr;

}  // namespace

// Scopes nest: each remembers the one it replaces, and the destructor puts that back. They must
// therefore end in reverse order, on the thread that made them. An inner scope does not look into
// the outer one's cache.
ReadOnce::ReadOnce() : outer_(t_read_once) {
    t_read_once = this;
}

ReadOnce::~ReadOnce() {
    t_read_once = outer_;
}

ReadOnce* ReadOnce::current() {
    return t_read_once;
}

const std::optional<nlohmann::json>& ReadOnce::json(const std::filesystem::path& path) {
    auto it = json_.find(path.native());
    // A failed read is stored too, so a missing file is tried once. This calls parse_file because
    // read_json would come straight back here. The key is the path as spelled, so "a/b" and
    // "a/./b" are read separately.
    if (it == json_.end()) it = json_.emplace(path.native(), files::parse_file(path)).first;
    return it->second;
}

}  // namespace project
