// The page's two schemes: the program's own page out of the asset table, and the local files
// (project icons) only that page may show. They live apart from the bridge because they answer
// the web process's loads, not the page's calls, and share none of the bridge's state.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "config/store.h"
#include "context/assets.h"
#include "platform/bridge_script.h"
#include "platform/shell_impl.h"
#include "project/served_images.h"
#include "util/fs.h"

namespace platform {

namespace {

// Answers the web process's loads under two URI schemes; each request ends in finish_bytes or
// finish_not_found. setup_web_context registers both schemes on one context and routes their loads
// to serve_page or serve_local_file. The first looks a path up in the asset table, the second puts
// it through several checks before touching the disk. The context has to exist before the first
// view is built on it. A local file is read with a limit of 64 << 20 = 67,108,864 bytes.
constexpr std::uintmax_t kMaxLocalFileBytes = std::uintmax_t{64} << 20;

// The text goes through "%s" because it can hold a requested path, whose percent signs would
// otherwise be read as format directives.
void finish_not_found(WebKitURISchemeRequest* request, const std::string& what) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", what.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void finish_bytes(WebKitURISchemeRequest* request, std::string bytes, const std::string& type) {
    // The bytes move to the heap so that GBytes can point at them without a copy. Its free
    // function deletes the string with the last reference, which may be after this function has
    // returned.
    auto* owned = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response holds the stream and the stream holds the bytes, so the local references can go
    // while WebKit is still reading.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

}  // namespace

void Shell::Impl::serve_page(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!uri || !is_own_page_uri(uri)) return finish_not_found(request, "unknown host");
    if (!context.assets) return finish_not_found(request, "no assets");
    auto served = context::serve_asset(*context.assets, path ? path : "");
    if (!served) return finish_not_found(request, std::string("not found: ") + (path ? path : ""));
    finish_bytes(request, std::move(served->bytes), served->media_type);
}

void Shell::Impl::serve_local_file(WebKitURISchemeRequest* request) {
    // Local files go only to the program's own page, never to a page of another origin.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
    if (!page || !is_own_page(page)) return finish_not_found(request, "not available");
    const char* raw = webkit_uri_scheme_request_get_path(request);
    // One leading slash is dropped before decoding: "//srv/a.png" becomes "/srv/a.png". The checks
    // below get the decoded string, the same one that is opened later.
    std::string path = context::percent_decode(raw && raw[0] == '/' ? raw + 1 : (raw ? raw : ""));
    if (!context::asset_path_allowed(context.asset_scope, path)) {
        return finish_not_found(request, "outside the asset scope");
    }
    std::vector<std::string> config_icons;
    for (const auto& app : config::load_config().apps)
        if (app.icon) config_icons.push_back(*app.icon);
    if (!project::may_serve_image(path, config_icons))
        return finish_not_found(request, "not an image the page was given");
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing through WebKit's C callback.
    // Links are followed, and directories, pipes and devices are refused before the read.
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return finish_not_found(request, path);
    auto bytes = util::read_file(path, kMaxLocalFileBytes);
    if (!bytes) return finish_not_found(request, bytes.error());
    finish_bytes(request, std::move(*bytes), std::string(context::media_type_for(path)));
}

void Shell::Impl::setup_web_context() {
    web_context = webkit_web_context_new();
    // The context keeps a bare pointer to this object with no destroy notify, so the Impl must
    // outlive any load that can still arrive.
    webkit_web_context_register_uri_scheme(
        web_context, kPageScheme,
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<Impl*>(self)->serve_page(request);
        },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        web_context, kFileScheme,
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<Impl*>(self)->serve_local_file(request);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
    // CORS is enabled for the page's scheme alone; the file scheme is only marked secure, which
    // keeps its images from counting as mixed content.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kFileScheme);
    // The page never navigates away: no back-forward cache to keep.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

}  // namespace platform
