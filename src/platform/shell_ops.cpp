// The shell operations the page calls through `invoke("plugin:{module}|{operation}", args)`,
// after the permission list admitted the call. Each acts on the calling view's window.
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

#include "platform/opener.h"
#include "platform/shell_impl.h"
#include "project/served_images.h"
#include "windows/window.h"

namespace platform {
namespace {

using util::Json;

// Reads an optional string argument. Non-object `args`, an absent key and a value of another type
// all come back as nullopt, so callers can't tell them apart; an empty string counts as given.
// Nothing is converted: the number 5 is not taken as "5".
std::optional<std::string> text_arg(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The counterpart of text_arg for numbers, integers and fractions alike; a numeric string such as
// "800" gives nullopt.
std::optional<double> number_arg(const Json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Rounds a page's length to whole pixels and keeps it within 1 to 32767; no scale factor is
// applied. 0.4 gives 1, 800.5 gives 801 and 50000 gives 32767. The finite test comes first because
// NaN fails both comparisons and would reach lround, whose result is then unspecified; infinity
// therefore gives 1, not the upper bound.
std::uint32_t to_logical(double value) {
    if (!std::isfinite(value) || value < 1) return 1;
    if (value > 32767) return 32767;
    return static_cast<std::uint32_t>(std::lround(value));
}

// Keeps the chooser and the reply together until the user answers.
struct DialogCall {
    // Holds the reference that creating the chooser gave us; the response handler drops it.
    GtkFileChooserNative* chooser;
    // A share of its own, since open_dialog returns long before the user answers.
    ReplyPtr reply;
};

// Shows a file or folder chooser and returns at once; the reply is settled by the response
// handler, with the chosen path or with null. `directory` picks folders instead of files, and also
// changes the fallback title.
void open_dialog(ShellWindow& window, const Json& args, const ReplyPtr& reply) {
    bool directory = args.is_object() && args.value("directory", false);
    auto title = text_arg(args, "title");
    // A native chooser is a plain object, not a widget that GTK keeps alive as a toplevel, so this
    // reference must last until the response.
    auto* chooser = gtk_file_chooser_native_new(
        title ? title->c_str() : (directory ? "Choose a folder" : "Choose a file"), window.gtk(),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
        nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    auto* files = GTK_FILE_CHOOSER(chooser);
    // Only local files, so that an accepted choice has a file name to answer with.
    gtk_file_chooser_set_local_only(files, TRUE);
    gtk_file_chooser_set_select_multiple(files, FALSE);
    if (auto start = text_arg(args, "defaultPath")) {
        // A folder is opened itself. Given to set_filename, it would instead be selected inside
        // its parent; that is what a file path should do.
        if (g_file_test(start->c_str(), G_FILE_TEST_IS_DIR)) {
            gtk_file_chooser_set_current_folder(files, start->c_str());
        } else {
            gtk_file_chooser_set_filename(files, start->c_str());
        }
    }
    if (args.is_object() && args.contains("filters") && args.at("filters").is_array()) {
        for (const auto& filter : args.at("filters")) {
            // A malformed filter is passed over, and so is a malformed extension below; neither
            // fails the call.
            if (!filter.is_object()) continue;
            GtkFileFilter* f = gtk_file_filter_new();
            gtk_file_filter_set_name(f, filter.value("name", std::string("Files")).c_str());
            if (filter.contains("extensions") && filter.at("extensions").is_array()) {
                for (const auto& ext : filter.at("extensions")) {
                    if (!ext.is_string()) continue;
                    // Extensions are expected without their dot: `png` becomes `*.png`.
                    auto pattern = "*." + ext.get<std::string>();
                    gtk_file_filter_add_pattern(f, pattern.c_str());
                }
            }
            // The filter starts with a floating reference which the chooser takes over, so there
            // is nothing to unref here.
            gtk_file_chooser_add_filter(files, f);
        }
    }
    // Freed by the response handler. It travels as the signal's data pointer because a lambda
    // turned into a C callback can't capture anything.
    auto* call = new DialogCall{chooser, reply};
    g_signal_connect(chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         auto* call = static_cast<DialogCall*>(data);
                         // Stays null when the user cancels or the choice has no path, so a
                         // cancelled dialog resolves and does not reject.
                         Json answer = nullptr;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                             if (path) {
                                 answer = std::string(path);
                                 // A chosen image may be shown by the page as an icon.
                                 project::remember_served_image(path);
                             }
                             // The answer holds its own copy of the path by now; g_free accepts
                             // null.
                             g_free(path);
                         }
                         // Answer first, then release: `call` owns both the reply's share and the
                         // chooser's reference.
                         call->reply->resolve(answer);
                         g_object_unref(call->chooser);
                         delete call;
                     }),
                     call);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Shows a message with an OK button and returns at once. The reply resolves to true for OK and to
// false for any other response, such as closing the dialog. A missing `message` shows as empty
// text.
void message_dialog(ShellWindow& window, const Json& args, const ReplyPtr& reply) {
    auto message = text_arg(args, "message").value_or("");
    // The text goes through "%s" because this parameter is a printf format: a message like "50%
    // done" must not be read as one.
    GtkWidget* dialog = gtk_message_dialog_new(window.gtk(), GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", message.c_str());
    if (auto title = text_arg(args, "title"))
        gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
    // A heap copy of the shared pointer keeps the reply alive until the response; the handler
    // deletes it.
    auto* held = new ReplyPtr(reply);
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* held = static_cast<ReplyPtr*>(data);
                         (*held)->resolve(response == GTK_RESPONSE_OK);
                         delete held;
                         // GTK keeps a toplevel alive until it is destroyed, and a response alone
                         // does not close a dialog.
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     held);
    gtk_widget_show(dialog);
}

// Reads `color` as [r, g, b] or [r, g, b, a], each from 0 to 255. One bad component refuses the
// whole colour. [12.6, 0, 255] gives 13, 0, 255 and, without an alpha, the opaque 255.
std::optional<windows::Rgba> color_arg(const Json& args) {
    if (!args.is_object() || !args.contains("color") || !args.at("color").is_array())
        return std::nullopt;
    const auto& c = args.at("color");
    // The upper bound also keeps the loop's index inside `parts`.
    if (c.size() < 3 || c.size() > 4) return std::nullopt;
    std::uint8_t parts[4] = {0, 0, 0, 255};
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (!c[i].is_number()) return std::nullopt;
        double v = c[i].get<double>();
        // Tested before the narrowing cast, which would otherwise wrap: 256 would become 0.
        if (!std::isfinite(v) || v < 0 || v > 255) return std::nullopt;
        parts[i] = static_cast<std::uint8_t>(std::lround(v));
    }
    return windows::Rgba{parts[0], parts[1], parts[2], parts[3]};
}

// A size that can't be read becomes null in a resolved answer; the error text is not passed on.
// position_json does the same.
Json size_json(const std::expected<windows::PhysicalSize, std::string>& size) {
    if (!size) return nullptr;
    return Json{{"width", size->width}, {"height", size->height}};
}

Json position_json(const std::expected<windows::PhysicalPosition, std::string>& position) {
    if (!position) return nullptr;
    return Json{{"x", position->x}, {"y", position->y}};
}

// Runs one operation on the calling window and settles the reply before returning, on each path. A
// new operation needs its own branch with a return, or the call falls through to the rejection at
// the end.
void window_operation(ShellWindow& window, std::string_view op, const Json& args,
                      const ReplyPtr& reply) {
    if (op == "hide") {
        window.hide();  // the hide signal re-evaluates the activation state
        return reply->resolve(nullptr);
    }
    if (op == "show") {
        window.show();
        return reply->resolve(nullptr);
    }
    if (op == "set_focus") {
        window.set_focus();
        return reply->resolve(nullptr);
    }
    if (op == "center") {
        window.center();
        return reply->resolve(nullptr);
    }
    if (op == "set_size") {
        auto width = number_arg(args, "width");
        auto height = number_arg(args, "height");
        if (!width || !height) return reply->reject("set_size needs numbers `width` and `height`");
        window.set_size(to_logical(*width), to_logical(*height));
        return reply->resolve(nullptr);
    }
    if (op == "scale_factor") {
        // An unreadable scale is answered as 1.0, so the page gets a number in either case.
        auto scale = window.scale_factor();
        return reply->resolve(scale ? *scale : 1.0);
    }
    if (op == "set_background_color") {
        auto color = color_arg(args);
        if (!color) return reply->reject("set_background_color needs `color`: [r, g, b, a]");
        // The web view is coloured only if the window took the colour; the call resolves either
        // way.
        if (window.set_background_color(*color)) window.set_webview_background_color(*color);
        return reply->resolve(nullptr);
    }
    if (op == "start_dragging") {
        window.start_dragging();
        return reply->resolve(nullptr);
    }
    if (op == "toggle_maximize") {
        window.toggle_maximize();
        return reply->resolve(nullptr);
    }
    if (op == "is_visible") return reply->resolve(window.is_visible());
    if (op == "is_focused") return reply->resolve(window.is_focused());
    if (op == "is_resizable") return reply->resolve(window.resizable());
    // GTK's gboolean is an int; without the cast the page would get 1 or 0 in place of true or
    // false. The same goes for is_decorated.
    if (op == "is_maximized")
        return reply->resolve(static_cast<bool>(gtk_window_is_maximized(window.gtk())));
    if (op == "is_decorated")
        return reply->resolve(static_cast<bool>(gtk_window_get_decorated(window.gtk())));
    if (op == "title") {
        const char* title = gtk_window_get_title(window.gtk());
        // An untitled window has a null title, from which a std::string must not be built.
        return reply->resolve(std::string(title ? title : ""));
    }
    if (op == "inner_size") return reply->resolve(size_json(window.inner_size()));
    if (op == "outer_size") return reply->resolve(size_json(window.outer_size()));
    if (op == "outer_position" || op == "inner_position") {
        return reply->resolve(position_json(window.outer_position()));
    }
    if (op == "available_monitors") {
        auto monitors = window.available_monitors();
        // Stays an empty array if the monitors can't be read, so the page can loop over the answer
        // without a null check.
        Json list = Json::array();
        if (monitors) {
            for (const auto& m : *monitors) {
                list.push_back({{"position", {{"x", m.position.x}, {"y", m.position.y}}},
                                {"size", {{"width", m.size.width}, {"height", m.size.height}}},
                                {"scaleFactor", m.scale_factor}});
            }
        }
        return reply->resolve(list);
    }
    reply->reject(fmt::format("plugin:window|{} is not available in this shell", op));
}

// Waits for the opener on one of the shell's workers and answers the call with its failure, so
// that a target nothing can open is told where the user asked for it. The reply never leaves
// the main thread for good: the worker hands it back with the verdict. At quit the wait
// ends early and the worker is joined with the others.
void open_off_main(Shell::Impl& shell, std::string target, ReplyPtr reply) {
    // The lambda copies `reply` and does not move it, because the original is still needed below
    // if no worker starts.
    auto started = shell.calls.workers().spawn(
        [&shell, target = std::move(target), reply](std::stop_token stop) mutable {
            // Begins as a failure, so that an exception of unknown type, swallowed below, still
            // leaves an error to report.
            std::expected<void, std::string> result =
                std::unexpected(std::string("the opener did not run"));
            try {
                result = open_with_desktop(target, kOpenerPatience, kDesktopOpener, stop);
            } catch (const std::exception& e) {
                result = std::unexpected(std::string(e.what()));
            } catch (...) {
            }
            // The reply is settled on the main loop. Moving it, which needs the lambda to be
            // `mutable`, leaves the worker without a share of its own.
            shell.post_to_main([reply = std::move(reply), result = std::move(result)] {
                if (result)
                    reply->resolve(nullptr);
                else
                    reply->reject(result.error());
            });
        });
    // The body will not run in this case, so the call has to be answered here.
    if (!started) reply->reject("could not wait for the opener: the shell is shutting down");
}

}  // namespace

// Splits the operation at its bar and hands it to the matching part: "plugin:window|hide" is
// module "window" and operation "hide". Some branches settle the reply before returning, while
// dialogs, the opener and the updater keep it and answer later. What no branch takes is rejected
// at the end.
void run_shell_operation(Shell::Impl& shell, ShellWindow& window, std::string_view operation,
                         const util::Json& args, const std::vector<const context::Grant*>& grants,
                         const ReplyPtr& reply) {
    auto module = context::operation_module(operation);
    auto bar = operation.find('|');
    // Without a bar the operation is empty, which equals none of the names compared here.
    auto op = bar == std::string_view::npos ? std::string_view{} : operation.substr(bar + 1);
    const auto& ctx = shell.context;

    // This is the one webview operation; others fall through to the final rejection. It colours
    // just the view, where the window's set_background_color does both.
    if (module == "window" || (module == "webview" && op == "set_webview_background_color")) {
        if (module == "webview") {
            auto color = color_arg(args);
            if (!color) return reply->reject("set_webview_background_color needs `color`");
            window.set_webview_background_color(*color);
            return reply->resolve(nullptr);
        }
        return window_operation(window, op, args, reply);
    }
    if (module == "dialog" && op == "open") return open_dialog(window, args, reply);
    if (module == "dialog" && op == "message") return message_dialog(window, args, reply);
    if (module == "opener") {
        auto with = text_arg(args, "with");
        if (op == "open_url") {
            auto url = text_arg(args, "url");
            if (!url) return reply->reject("open_url needs `url`");
            // Checked before a worker is started: a refusal answers with the check's own text and
            // nothing is opened.
            if (auto ok = context::check_open_url(ctx.permissions, grants, *url, with); !ok) {
                return reply->reject(ok.error());
            }
            return open_off_main(shell, *url, reply);
        }
        if (op == "open_path" || op == "reveal_item_in_dir") {
            auto path = text_arg(args, "path");
            if (!path) return reply->reject(fmt::format("{} needs `path`", op));
            // A path to reveal must be absolute. Emptiness is tested first because front() of an
            // empty string is undefined.
            if (op == "open_path") {
                if (auto ok = context::check_open_path(ctx.permissions, grants, *path, with); !ok) {
                    return reply->reject(ok.error());
                }
            } else if (path->empty() || path->front() != '/') {
                return reply->reject(fmt::format("Not allowed to reveal {}", *path));
            }
            // Revealing opens the containing folder: "/home/a/pic.png" becomes "/home/a", and "/"
            // stays "/".
            std::string target = *path;
            if (op == "reveal_item_in_dir")
                target = std::filesystem::path(*path).parent_path().string();
            return open_off_main(shell, std::move(target), reply);
        }
    }
    if (module == "updater") return run_updater_operation(shell, window, op, reply);
    if (module == "process") {
        if (op == "restart") {
            // Answered before the exit is requested; the loop ends on a later turn, which leaves
            // this call time to finish. `exit` keeps the same order.
            reply->resolve(nullptr);
            shell.request_exit_soon(0, true);
            return;
        }
        if (op == "exit") {
            // A missing or non-numeric `code` means status 0.
            auto code = number_arg(args, "code").value_or(0);
            reply->resolve(nullptr);
            shell.request_exit_soon(static_cast<int>(code), false);
            return;
        }
    }
    if (module == "event" && (op == "emit" || op == "emit_to")) {
        auto name = text_arg(args, "event");
        if (!name) return reply->reject("emit needs `event`");
        // An event without a payload is delivered with null, so listeners are handed a value in
        // either case.
        shell.deliver_page_event(*name, args.is_object() && args.contains("payload")
                                            ? args.at("payload")
                                            : Json(nullptr));
        return reply->resolve(nullptr);
    }
    if (module == "event" && (op == "listen" || op == "unlisten")) {
        // Listening happens in the page's own bridge; the shell has nothing to record.
        return reply->resolve(nullptr);
    }
    if (module == "app") {
        if (op == "name") return reply->resolve(ctx.identity.product_name);
        if (op == "version") return reply->resolve(ctx.identity.version);
        if (op == "identifier") return reply->resolve(ctx.identity.identifier);
        // These functions report the WebKitGTK library loaded at run time, which may be newer than
        // the headers built against.
        if (op == "shell_version")
            return reply->resolve(fmt::format("webkitgtk {}.{}.{}", webkit_get_major_version(),
                                              webkit_get_minor_version(),
                                              webkit_get_micro_version()));
        if (op == "supports_multiple_windows") return reply->resolve(true);
    }
    // Also reached by a known module with an unknown operation, so that the page's promise does
    // not stay pending.
    reply->reject(fmt::format("{} is not available in this shell", operation));
}

}  // namespace platform
