/*
 * Keeps the process's one credential store and a cached answer to whether it holds an API key. The
 * store pointer, the cached answer and a serial number share g_mutex, while lookups and writes in
 * the store run with it released. A call that may update the cache therefore notes the serial
 * first, asks the store, then offers its result, which is dropped if another store was installed
 * meanwhile.
 */
#include "secrets/credentials.h"

#include <cstdint>

namespace secrets {
namespace {

// Stands in until a real store is installed, and again when a null one is passed: its calls return
// an error, so users of credential_store() need no null check.
class UnavailableStore final : public CredentialStore {
  public:
    std::expected<std::optional<std::string>, std::string> lookup(std::string_view) override {
        return std::unexpected(std::string(kMessage));
    }
    std::expected<void, std::string> store(std::string_view, std::string_view) override {
        return std::unexpected(std::string(kMessage));
    }
    std::expected<void, std::string> clear(std::string_view) override {
        return std::unexpected(std::string(kMessage));
    }
    std::optional<std::string> problem() override { return std::string(kMessage); }

  private:
    static constexpr std::string_view kMessage = "no credential store is available";
};

std::mutex g_mutex;
std::shared_ptr<CredentialStore> g_store = std::make_shared<UnavailableStore>();
// Guarded by g_mutex; none until the store has been asked.
std::optional<bool> g_key_present;
// Counts stores installed, so that an answer about an older store is not kept for a newer one.
std::uint64_t g_store_serial = 0;

std::uint64_t store_serial() {
    std::lock_guard lock(g_mutex);
    return g_store_serial;
}

void remember_presence(std::uint64_t serial, bool present) {
    std::lock_guard lock(g_mutex);
    // A write begun at serial 0 and finished after a new store made it 1 changes nothing here.
    if (serial == g_store_serial) g_key_present = present;
}

}  // namespace

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(g_mutex);
    g_store = store ? std::move(store) : std::make_shared<UnavailableStore>();
    g_key_present.reset();
    // Raised under the same lock as the reset; otherwise a slow answer from the old store could
    // fill the cache just emptied.
    ++g_store_serial;
}

// Returns a shared owner, so a store replaced during a call lives until that call ends.
std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(g_mutex);
    return g_store;
}

std::optional<std::string> read_api_key() {
    auto found = credential_store()->lookup(kApiKeyAccount);
    // A store error, a missing item and an empty secret all read as no key.
    if (!found || !*found || (*found)->empty()) return std::nullopt;
    return **found;
}

std::expected<void, std::string> store_api_key(std::string_view key) {
    auto serial = store_serial();
    auto stored = credential_store()->store(kApiKeyAccount, key);
    // An empty key counts as absent, as in read_api_key; a failed write leaves the cached answer
    // alone.
    if (stored) remember_presence(serial, !key.empty());
    return stored;
}

std::expected<void, std::string> remove_api_key() {
    auto serial = store_serial();
    auto cleared = credential_store()->clear(kApiKeyAccount);
    if (cleared) remember_presence(serial, false);
    return cleared;
}

bool api_key_present() {
    std::uint64_t serial = 0;
    {
        std::lock_guard lock(g_mutex);
        if (g_key_present) return *g_key_present;
        serial = g_store_serial;
    }
    // Asked outside the lock: a keyring may take seconds to answer.
    bool present = read_api_key().has_value();
    std::lock_guard lock(g_mutex);
    // A key stored or removed during the lookup has already set the answer, which then wins over
    // this older one.
    if (serial == g_store_serial && !g_key_present) g_key_present = present;
    // Falls back to the looked-up value when the store changed meanwhile and nothing is cached for
    // the new one.
    return g_key_present.value_or(present);
}

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::lookup(
    std::string_view account) {
    std::lock_guard lock(mutex_);
    if (refuse_) return std::unexpected(std::string("the credential store is locked"));
    auto it = items_.find(account);
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

std::expected<void, std::string> MemoryCredentialStore::store(std::string_view account,
                                                              std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (refuse_) return std::unexpected(std::string("the credential store is locked"));
    items_.insert_or_assign(std::string(account), std::string(secret));
    return {};
}

std::expected<void, std::string> MemoryCredentialStore::clear(std::string_view account) {
    std::lock_guard lock(mutex_);
    if (refuse_) return std::unexpected(std::string("the credential store is locked"));
    if (auto it = items_.find(account); it != items_.end()) items_.erase(it);
    return {};
}

std::optional<std::string> MemoryCredentialStore::problem() {
    std::lock_guard lock(mutex_);
    if (refuse_) return std::string("the credential store is locked");
    return std::nullopt;
}

void MemoryCredentialStore::set_refuse(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
}

std::map<std::string, std::string> MemoryCredentialStore::contents() const {
    std::lock_guard lock(mutex_);
    // The copy ignores refuse_, so a test can look inside a store that is refusing calls.
    return {items_.begin(), items_.end()};
}

}  // namespace secrets
