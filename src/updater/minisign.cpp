/*
 * Reads minisign public keys and signatures and checks a file against them with libsodium. The two
 * parsers take the text form or that form wrapped in base64, cut it into lines and copy fixed byte
 * ranges out of the decoded ones; verify_file takes both results. It makes two checks with the
 * same key: one of the file or its hash, and one of the signature together with the trusted
 * comment. A parsed trusted_comment is therefore unproven until verify_file succeeds.
 */
#include "updater/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "util/fs.h"
#include "util/spawn.h"

namespace updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init returns 1 when it has run before and -1 on failure, hence the test for >= 0; the
// static keeps the first result.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> base64_decode(
    std::string_view text) {
    // Room for 3 bytes per 4 characters and one group to spare: 56 characters give 45, enough for
    // a 42-byte key.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium can stop at a foreign character and still report success, so
    // the end is compared with that of the whole text.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::unexpected("not valid base64");
    }
    out.resize(length);
    return out;
}

// The views point into text, which must outlive them. A final newline adds no line, but an empty
// line in the middle is kept, so that line positions hold.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The text itself when it reads as minisign's file form, else its base64 decoding.
[[nodiscard]] std::expected<std::string, std::string> file_text(std::string_view text) {
    if (starts_with(text, kUntrustedPrefix)) return std::string(text);
    auto decoded = base64_decode(text);
    if (!decoded) return std::unexpected(decoded.error());
    std::string out(decoded->begin(), decoded->end());
    if (!starts_with(out, kUntrustedPrefix)) return std::unexpected("no untrusted comment line");
    return out;
}

// Copies as many bytes as the target array holds; callers must check the decoded size first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
    std::memcpy(out.data(), from, N);
}

}  // namespace

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    std::string key_line;
    // A bare key line: 42 bytes make 42 / 3 * 4 = 56 base64 characters.
    if (text.size() == 56 && !starts_with(text, kUntrustedPrefix)) {
        key_line = std::string(text);
    } else {
        auto whole = file_text(text);
        if (!whole) return std::unexpected("invalid public key: " + whole.error());
        auto lines = lines_of(*whole);
        if (lines.size() < 2) return std::unexpected("invalid public key: no key line");
        // Copied, because the text behind the views is gone at the end of this branch.
        key_line = std::string(lines[1]);
    }
    auto raw = base64_decode(key_line);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return std::unexpected("invalid public key: not an Ed25519 minisign key");
    }
    PublicKey key;
    // The 42 bytes are 2 of algorithm, 8 of key id and 32 of key; a signature line has the same
    // start, then 64 bytes, 74 in all.
    copy_into(key.key_id, raw->data() + 2);
    copy_into(key.key, raw->data() + 10);
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
    auto whole = file_text(text);
    if (!whole) return std::unexpected("invalid signature: " + whole.error());
    auto lines = lines_of(*whole);
    if (lines.size() < 4) return std::unexpected("invalid signature: missing lines");
    auto raw = base64_decode(lines[1]);
    if (!raw || raw->size() != 74) return std::unexpected("invalid signature: bad signature line");
    Signature sig;
    // Ed signs the file's own bytes and ED their hash; the flag picks the branch in verify_file.
    if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
        sig.prehashed = false;
    } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
        sig.prehashed = true;
    } else {
        return std::unexpected("invalid signature: unknown algorithm");
    }
    copy_into(sig.key_id, raw->data() + 2);
    copy_into(sig.signature, raw->data() + 10);
    if (!starts_with(lines[2], kTrustedPrefix))
        return std::unexpected("invalid signature: no trusted comment");
    // Kept without trimming spaces, since the second check in verify_file covers these bytes.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return std::unexpected("invalid signature: bad global signature");
    copy_into(sig.global_signature, global->data());
    return sig;
}

std::expected<void, std::string> verify_file(const std::filesystem::path& file,
                                             const Signature& signature, const PublicKey& key,
                                             std::size_t max_bytes) {
    if (!sodium_ready()) return std::unexpected("the signature library could not start");
    // Gives a wrong key its own message, before the file is opened.
    if (signature.key_id != key.key_id)
        return std::unexpected("the update was signed with another key");

    bool verified = false;
    // This branch hashes the file in 64 KiB pieces, so its memory use does not grow with the file;
    // the other needs all bytes at once and passes max_bytes to the read.
    if (signature.prehashed) {
        util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid())
            return std::unexpected("cannot read the update: " + util::os_error_text(errno));
        crypto_generichash_state state;
        // No hash key, and the longest digest, 64 bytes; the length given here must match the one
        // given to the final call.
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<std::uint8_t> buffer(1 << 16);
        while (true) {
            ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0)
                return std::unexpected("cannot read the update: " + util::os_error_text(errno));
            if (n == 0) break;
            crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
        }
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_final(&state, digest.data(), digest.size());
        verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(),
                                               digest.size(), key.key.data()) == 0;
    } else {
        auto bytes = util::read_file(file, max_bytes);
        if (!bytes) return std::unexpected("cannot read the update: " + bytes.error());
        verified =
            crypto_sign_verify_detached(signature.signature.data(),
                                        reinterpret_cast<const unsigned char*>(bytes->data()),
                                        bytes->size(), key.key.data()) == 0;
    }
    if (!verified) return std::unexpected("the update's signature does not match it");

    // The signed message is the 64 signature bytes followed by the comment, 84 bytes for a comment
    // of 20, so a comment taken from another signature fails here.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return std::unexpected("the update's trusted comment does not match its signature");
    }
    return {};
}

}  // namespace updater
