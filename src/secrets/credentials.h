// The editor's secrets (API key, hook token) live in the operating system's credential store,
// never in config.json. The store is a seam: the program installs the Secret Service, tests an
// in-memory double; until one is installed every call fails, so a key found in a file stays there.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace secrets {

inline constexpr std::string_view kApiKeyAccount = "cursor-api-key";
inline constexpr std::string_view kHookTokenAccount = "cursor-hook-token";

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    // The secret of the account, none when the store holds none, or the store's error.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> lookup(
        std::string_view account) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> store(std::string_view account,
                                                                 std::string_view secret) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> clear(std::string_view account) = 0;
    // Why the store cannot keep a secret now, as its last failed call found; none while it can
    // (or nothing has shown otherwise yet).
    [[nodiscard]] virtual std::optional<std::string> problem() { return std::nullopt; }
};

void set_credential_store(std::shared_ptr<CredentialStore> store);
[[nodiscard]] std::shared_ptr<CredentialStore> credential_store();

// The stored API key; none when there is none or the store cannot be reached.
[[nodiscard]] std::optional<std::string> read_api_key();
[[nodiscard]] std::expected<void, std::string> store_api_key(std::string_view key);
[[nodiscard]] std::expected<void, std::string> remove_api_key();
// Whether an API key is stored. The store is asked once (a store it cannot reach holds none);
// after that only the two calls above and a new store change the answer, so that a page polling
// the configuration never waits for the keyring.
[[nodiscard]] bool api_key_present();

// A store in memory, for tests; `refuse` makes every call fail as a locked keyring would.
class MemoryCredentialStore final : public CredentialStore {
  public:
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> lookup(
        std::string_view account) override;
    [[nodiscard]] std::expected<void, std::string> store(std::string_view account,
                                                         std::string_view secret) override;
    [[nodiscard]] std::expected<void, std::string> clear(std::string_view account) override;
    [[nodiscard]] std::optional<std::string> problem() override;

    void set_refuse(bool refuse);
    [[nodiscard]] std::map<std::string, std::string> contents() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> items_;
    bool refuse_ = false;
};

}  // namespace secrets
