/*
 * Creates, checks and keeps the hook token: a stored value is reused if its form is valid,
 * otherwise a new one is generated and stored before it is handed out.
 */
#include "cursor/hook_token.h"

#include <sys/random.h>

#include <cerrno>
#include <mutex>

#include "secrets/credentials.h"
#include "util/fs.h"

namespace cursor {

bool is_valid_hook_token(std::string_view token) {
    if (token.size() != 64) return false;
    for (char c : token)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::expected<std::string, std::string> make_hook_token() {
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // May deliver fewer bytes than asked or be interrupted by a signal, so the loop continues
        // from `filled` until all 32 are there.
        ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(util::os_error_text(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : bytes) {
        // High half first: byte 0xa7 becomes "a7".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

std::expected<std::string, std::string> hook_token() {
    static std::mutex token_mutex;
    // Held from lookup to store, so a second caller finds the first one's token.
    std::lock_guard lock(token_mutex);
    auto store = secrets::credential_store();
    auto found = store->lookup(secrets::kHookTokenAccount);
    // A failed lookup is not treated as an absent token: a fresh one could replace a value that
    // installed scripts still use.
    if (!found) return std::unexpected(found.error());
    if (*found && is_valid_hook_token(**found)) return **found;
    auto fresh = make_hook_token();
    if (!fresh) return std::unexpected(fresh.error());
    if (auto stored = store->store(secrets::kHookTokenAccount, *fresh); !stored)
        return std::unexpected(stored.error());
    return *fresh;
}

}  // namespace cursor
