// The page's self-updater operations ("plugin:updater|check", "…|download_and_install"): the
// network and the file work run on a thread of their own; answers and progress events go back
// to the calling view through the main loop.
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/self_update.h"
#include "platform/shell_impl.h"
#include "updater/updater.h"

namespace platform {
namespace {

using util::Json;

// One check or installation at a time; the release the last check found waits here for the
// page's download-and-install.
struct Session {
    std::mutex mutex;
    std::optional<updater::Release> found;
    bool busy = false;
    std::thread worker;
};

Session& session() {
    static auto* s = new Session;  // outlives every worker: never destroyed
    return *s;
}

std::optional<UpdateSource>& replaced_source() {
    static std::optional<UpdateSource> source;
    return source;
}

std::optional<updater::Installation> this_installation() {
    return updater::locate_installation(updater::running_executable());
}

// Starts `work` on the updater's thread, or answers that one is still running.
bool start_worker(const ReplyPtr& reply, std::function<void()> work) {
    auto& s = session();
    std::lock_guard lock(s.mutex);
    if (s.busy) {
        reply->reject("An update check or installation is already running");
        return false;
    }
    s.busy = true;
    if (s.worker.joinable()) s.worker.join();  // the previous one has finished its work
    s.worker = std::thread([work = std::move(work)] {
        try {
            work();
        } catch (...) {
        }
        std::lock_guard lock(session().mutex);
        session().busy = false;
    });
    return true;
}

Json update_json(const updater::Release& release, const context::AppContext& ctx) {
    return Json{{"version", release.version_text},
                {"currentVersion", ctx.identity.version},
                {"date", release.pub_date ? Json(*release.pub_date) : Json(nullptr)},
                {"body", release.notes ? Json(*release.notes) : Json(nullptr)}};
}

// Progress reaches the page in chunks of at least this much, so a large download does not
// flood the view with one event per network read.
constexpr std::size_t kProgressStepBytes = 64 * 1024;

}  // namespace

void use_update_source(UpdateSource source) {
    replaced_source() = std::move(source);
}

void remove_update_leftovers() {
    if (auto installation = this_installation()) updater::remove_leftover_staging(*installation);
}

void run_updater_operation(Shell::Impl& shell, ShellWindow& window, std::string_view op,
                           const ReplyPtr& reply) {
    seam::AppHandle& app = shell;
    const auto& ctx = shell.context;
    auto settings = updater::settings_from_context(ctx);
    updater::TransferOptions transfer;
    if (const auto& source = replaced_source()) {
        settings.endpoints = {source->endpoint};
        settings.pubkey = source->pubkey;
        transfer.ca_file = source->ca_file;
    }

    if (op == "check") {
        start_worker(reply, [&app, &ctx, settings, transfer, reply] {
            std::expected<std::optional<updater::Release>, std::string> result = std::nullopt;
            // A program that is not installed (run from its build tree) has nothing to update.
            if (this_installation()) result = updater::check_for_update(settings, transfer);
            {
                std::lock_guard lock(session().mutex);
                session().found = result ? *result : std::nullopt;
            }
            app.post_to_main([result, reply, &ctx] {
                if (!result) return reply->reject(result.error());
                if (!*result) return reply->resolve(nullptr);
                reply->resolve(update_json(**result, ctx));
            });
        });
        return;
    }
    if (op == "download_and_install" || op == "download" || op == "install") {
        if (op != "download_and_install")
            return reply->reject(
                fmt::format("plugin:updater|{} is not available in this shell", op));
        std::optional<updater::Release> release;
        {
            std::lock_guard lock(session().mutex);
            release = session().found;
        }
        if (!release) return reply->reject("No update is available");
        auto installation = this_installation();
        if (!installation) return reply->reject("This program is not installed");
        ShellWindow* view = &window;
        start_worker(reply, [&app, view, settings, transfer, release = *release,
                             installation = *installation, reply] {
            auto emit = [&app, view](Json payload) {
                app.post_to_main([view, payload = std::move(payload)] {
                    emit_to_view(*view, "shell:updater-progress", payload);
                });
            };
            std::size_t pending = 0;
            updater::DownloadProgress progress;
            progress.started = [&](std::optional<std::uint64_t> length) {
                emit(Json{{"event", "started"},
                          {"contentLength", length ? Json(*length) : Json(nullptr)}});
            };
            progress.chunk = [&](std::size_t n) {
                pending += n;
                if (pending < kProgressStepBytes) return;
                emit(Json{{"event", "progress"}, {"chunkLength", pending}});
                pending = 0;
            };
            auto done =
                updater::download_and_install(release, settings, installation, transfer, progress);
            if (pending) emit(Json{{"event", "progress"}, {"chunkLength", pending}});
            emit(Json{{"event", "finished"}});
            if (done) {
                std::lock_guard lock(session().mutex);
                session().found.reset();
            }
            app.post_to_main([done, reply] {
                if (!done) return reply->reject(done.error());
                reply->resolve(nullptr);
            });
        });
        return;
    }
    reply->reject(fmt::format("plugin:updater|{} is not available in this shell", op));
}

}  // namespace platform
