#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <chrono>
#include <future>
#include <thread>

#include "util/workers.h"

namespace platform {
namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {"com.kelvane.orvel-launcher",
                                   SECRET_SCHEMA_NONE,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

constexpr auto kTimeout = std::chrono::seconds(5);

std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "credential store failure";
    if (error) g_error_free(error);
    return text;
}

// Runs one blocking libsecret call on its own thread and gives up after kTimeout: a keyring that
// waits for an unlock prompt must not hold up the caller (often the main thread) for ever.
// The thread is one of `workers`, which the store joins when it goes.
template <class T, class Fn>
std::expected<T, std::string> with_timeout(util::Workers& workers, Fn fn) {
    auto cancellable = g_cancellable_new();
    auto task =
        std::make_shared<std::packaged_task<std::expected<T, std::string>(GCancellable*)>>(fn);
    auto result = task->get_future();
    bool started = workers.spawn([task, cancellable](std::stop_token) {
        (*task)(cancellable);
        g_object_unref(cancellable);
    });
    if (!started) {
        g_object_unref(cancellable);
        return std::unexpected(std::string("the credential store could not be asked"));
    }
    if (result.wait_for(kTimeout) == std::future_status::ready) return result.get();
    g_cancellable_cancel(cancellable);
    return std::unexpected(std::string("the credential store did not answer in time"));
}

class SecretServiceStore final : public secrets::CredentialStore {
  public:
    std::expected<std::optional<std::string>, std::string> lookup(
        std::string_view account) override {
        std::string acc(account);
        return with_timeout<std::optional<std::string>>(
            workers_,
            [acc](GCancellable* c) -> std::expected<std::optional<std::string>, std::string> {
                GError* error = nullptr;
                gchar* secret =
                    secret_password_lookup_sync(schema(), c, &error, "service", "orvel-launcher",
                                                "account", acc.c_str(), nullptr);
                if (error) return std::unexpected(take_error(error));
                if (!secret) return std::optional<std::string>{};
                std::string out(secret);
                secret_password_free(secret);
                return std::optional<std::string>{std::move(out)};
            });
    }

    std::expected<void, std::string> store(std::string_view account,
                                           std::string_view secret) override {
        std::string acc(account), value(secret);
        return with_timeout<void>(
            workers_, [acc, value](GCancellable* c) -> std::expected<void, std::string> {
                GError* error = nullptr;
                std::string label = "Orvel Launcher " + acc;
                gboolean ok = secret_password_store_sync(
                    schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), c, &error,
                    "service", "orvel-launcher", "account", acc.c_str(), nullptr);
                if (!ok || error) return std::unexpected(take_error(error));
                return {};
            });
    }

    std::expected<void, std::string> clear(std::string_view account) override {
        std::string acc(account);
        return with_timeout<void>(
            workers_, [acc](GCancellable* c) -> std::expected<void, std::string> {
                GError* error = nullptr;
                secret_password_clear_sync(schema(), c, &error, "service", "orvel-launcher",
                                           "account", acc.c_str(), nullptr);
                if (error) return std::unexpected(take_error(error));
                return {};
            });
    }

  private:
    util::Workers workers_;
};

}  // namespace

std::shared_ptr<secrets::CredentialStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace platform
