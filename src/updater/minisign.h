// Verification of minisign signatures: Ed25519 over the file (legacy form "Ed") or over its
// BLAKE2b-512 hash (prehashed form "ED"), plus the global signature that binds the trusted
// comment to the file's signature. Nothing here trusts a comment line it has not verified.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// A public key as minisign writes it: the key file's text ("untrusted comment: ..." and the key
// line), that text in base64 (the form the application context holds), or the key line alone.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// A signature file's text, or that text in base64 (the form a release feed carries).
[[nodiscard]] std::expected<Signature, std::string> parse_signature(std::string_view text);

// Checks the file against the signature and the key: key ids must match, the file's signature
// must verify, and so must the trusted comment's. `max_bytes` bounds what a legacy signature
// makes us read into memory.
[[nodiscard]] std::expected<void, std::string> verify_file(const std::filesystem::path& file,
                                                           const Signature& signature,
                                                           const PublicKey& key,
                                                           std::size_t max_bytes);

}  // namespace updater
