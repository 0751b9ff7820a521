#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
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
constexpr const char* kPromptRefused =
    "the keyring wants a password to be typed (it is locked, or there is no default keyring), "
    "and it has asked once already since the launcher started";

// The keyring's password prompts (to create a default keyring, to unlock one): at most one per
// run of the program. Every store or lookup that would need another is refused without showing
// it, so no save, poll or retry can put a prompt in front of the user again.
std::atomic<bool> g_prompt_used{false};

std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "credential store failure";
    if (error) g_error_free(error);
    return text;
}

// --- The Secret Service with the prompt rule ---------------------------------------------------
// libsecret shows every prompt through its service object's class; a subclass of ours decides.

struct LauncherSecretService {
    SecretService parent;
};
struct LauncherSecretServiceClass {
    SecretServiceClass parent_class;
};

GType launcher_secret_service_get_type();
G_DEFINE_TYPE(LauncherSecretService, launcher_secret_service, SECRET_TYPE_SERVICE)

SecretServiceClass* parent_service_class() {
    return SECRET_SERVICE_CLASS(launcher_secret_service_parent_class);
}

// A prompt that is not shown is dismissed, so the keyring does not keep it waiting.
void dismiss(SecretPrompt* prompt) {
    g_dbus_proxy_call(G_DBUS_PROXY(prompt), "Dismiss", g_variant_new("()"),
                      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
}

bool take_the_one_prompt() {
    bool expected = false;
    return g_prompt_used.compare_exchange_strong(expected, true);
}

constexpr const char* kClosingKey = "orvel-closing";

// The one prompt shown is the user's to answer: the caller's time-out does not take it away, only
// the end of the store does.
GCancellable* closing_of(SecretService* self) {
    return G_CANCELLABLE(g_object_get_data(G_OBJECT(self), kClosingKey));
}

GVariant* prompt_sync(SecretService* self, SecretPrompt* prompt, GCancellable*,
                      const GVariantType* return_type, GError** error) {
    if (!take_the_one_prompt()) {
        dismiss(prompt);
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, kPromptRefused);
        return nullptr;
    }
    return parent_service_class()->prompt_sync(self, prompt, closing_of(self), return_type, error);
}

void prompt_async(SecretService* self, SecretPrompt* prompt, const GVariantType* return_type,
                  GCancellable*, GAsyncReadyCallback callback, gpointer user_data) {
    if (!take_the_one_prompt()) {
        dismiss(prompt);
        GTask* task = g_task_new(self, nullptr, callback, user_data);
        g_task_set_source_tag(task, reinterpret_cast<gpointer>(&prompt_async));
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s",
                                kPromptRefused);
        g_object_unref(task);
        return;
    }
    parent_service_class()->prompt_async(self, prompt, return_type, closing_of(self), callback,
                                         user_data);
}

GVariant* prompt_finish(SecretService* self, GAsyncResult* result, GError** error) {
    if (g_async_result_is_tagged(result, reinterpret_cast<gpointer>(&prompt_async)))
        return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
    return parent_service_class()->prompt_finish(self, result, error);
}

void launcher_secret_service_class_init(LauncherSecretServiceClass* klass) {
    auto* service = SECRET_SERVICE_CLASS(klass);
    service->prompt_sync = prompt_sync;
    service->prompt_async = prompt_async;
    service->prompt_finish = prompt_finish;
}

void launcher_secret_service_init(LauncherSecretService*) {}

// The attributes of the account's item.
GHashTable* attributes_of(const std::string& account) {
    return secret_attributes_build(schema(), "service", "orvel-launcher", "account",
                                   account.c_str(), nullptr);
}

// --- Calls with a time-out ----------------------------------------------------------------------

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
    SecretServiceStore() : closing_(g_cancellable_new()) {}
    ~SecretServiceStore() override {
        g_cancellable_cancel(closing_);
        workers_.stop_and_join();
        if (service_) g_object_unref(service_);
        g_object_unref(closing_);
    }

    std::expected<std::optional<std::string>, std::string> lookup(
        std::string_view account) override {
        std::string acc(account);
        auto found = with_timeout<std::optional<std::string>>(
            workers_,
            [this, acc](GCancellable* c) -> std::expected<std::optional<std::string>, std::string> {
                auto service = open(c);
                if (!service) return std::unexpected(remember_problem(service.error()));
                GHashTable* attributes = attributes_of(acc);
                GError* error = nullptr;
                SecretValue* value =
                    secret_service_lookup_sync(*service, schema(), attributes, c, &error);
                g_hash_table_unref(attributes);
                if (error) return std::unexpected(remember_problem(take_error(error)));
                if (!value) return std::optional<std::string>{};
                const gchar* text = secret_value_get_text(value);
                std::optional<std::string> out(text ? text : "");
                secret_value_unref(value);
                return out;
            });
        if (!found) remember_problem(found.error());
        return found;
    }

    std::expected<void, std::string> store(std::string_view account,
                                           std::string_view secret) override {
        std::string acc(account), text(secret);
        auto stored = with_timeout<void>(
            workers_, [this, acc, text](GCancellable* c) -> std::expected<void, std::string> {
                auto service = open(c);
                if (!service) return std::unexpected(remember_problem(service.error()));
                GHashTable* attributes = attributes_of(acc);
                SecretValue* value = secret_value_new(text.c_str(), -1, "text/plain");
                std::string label = "Orvel Launcher " + acc;
                GError* error = nullptr;
                gboolean ok = secret_service_store_sync(*service, schema(), attributes,
                                                        SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                        value, c, &error);
                secret_value_unref(value);
                g_hash_table_unref(attributes);
                // Told from here too: a prompt answered after the caller stopped waiting
                // still decides.
                if (!ok || error) return std::unexpected(remember_problem(take_error(error)));
                forget_problem();
                return {};
            });
        if (!stored) remember_problem(stored.error());
        return stored;
    }

    std::expected<void, std::string> clear(std::string_view account) override {
        std::string acc(account);
        return with_timeout<void>(
            workers_, [this, acc](GCancellable* c) -> std::expected<void, std::string> {
                auto service = open(c);
                if (!service) return std::unexpected(remember_problem(service.error()));
                GHashTable* attributes = attributes_of(acc);
                GError* error = nullptr;
                secret_service_clear_sync(*service, schema(), attributes, c, &error);
                g_hash_table_unref(attributes);
                if (error) return std::unexpected(take_error(error));
                return {};
            });
    }

    std::optional<std::string> problem() override {
        std::lock_guard lock(problem_mutex_);
        return problem_;
    }

  private:
    // The one service connection, opened at the first call that needs it; a service that cannot
    // be reached is tried again at the next call.
    std::expected<SecretService*, std::string> open(GCancellable* cancellable) {
        std::lock_guard lock(mutex_);
        if (service_) return service_;
        GError* error = nullptr;
        service_ = secret_service_open_sync(launcher_secret_service_get_type(), nullptr,
                                            SECRET_SERVICE_NONE, cancellable, &error);
        if (!service_) return std::unexpected(take_error(error));
        if (error) g_error_free(error);
        g_object_set_data_full(G_OBJECT(service_), kClosingKey, g_object_ref(closing_),
                               g_object_unref);
        return service_;
    }

    // A failed call is the store's problem until a store works; a lookup that works proves
    // nothing about storing (a keyring without a default collection answers lookups and refuses
    // every store).
    std::string remember_problem(std::string text) {
        std::lock_guard lock(problem_mutex_);
        problem_ = text;
        return text;
    }
    void forget_problem() {
        std::lock_guard lock(problem_mutex_);
        problem_.reset();
    }

    std::mutex mutex_;
    GCancellable* closing_;
    SecretService* service_ = nullptr;
    std::mutex problem_mutex_;
    std::optional<std::string> problem_;
    util::Workers workers_;
};

}  // namespace

std::shared_ptr<secrets::CredentialStore> make_secret_service_store() {
    return std::make_shared<SecretServiceStore>();
}

}  // namespace platform
