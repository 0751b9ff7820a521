#include "process/install.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <chrono>

#include "logs/log_store.h"
#include "process/capture.h"
#include "process/manager.h"
#include "util/text.h"

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

// Reads both pipes until they end, or until the child has ended and the grace period is over.
void collect_output(util::Child& child, std::string& out, std::string& err) {
    util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    bool exited = false;
    std::optional<Clock::time_point> deadline;
    char buffer[65536];
    for (;;) {
        if (!exited && !pidfd.valid() && child.has_exited()) exited = true;
        if (exited && !deadline)
            deadline = Clock::now() + std::chrono::milliseconds(INSTALL_DRAIN_AFTER_EXIT_MS);
        if (!child.out.valid() && !child.err.valid()) break;
        int timeout = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now())
                    .count();
            if (left <= 0) break;
            timeout = static_cast<int>(left);
        } else if (!pidfd.valid()) {
            timeout = 100;
        }
        pollfd fds[3];
        nfds_t count = 0;
        int out_index = -1, err_index = -1, pid_index = -1;
        if (child.out.valid()) {
            out_index = static_cast<int>(count);
            fds[count++] = {child.out.get(), POLLIN, 0};
        }
        if (child.err.valid()) {
            err_index = static_cast<int>(count);
            fds[count++] = {child.err.get(), POLLIN, 0};
        }
        if (pidfd.valid() && !exited) {
            pid_index = static_cast<int>(count);
            fds[count++] = {pidfd.get(), POLLIN, 0};
        }
        int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int index, util::UniqueFd& fd, std::string& into) {
            if (index < 0 || fds[index].revents == 0) return;
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n > 0)
                into.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                fd.reset();
        };
        drain(out_index, child.out, out);
        drain(err_index, child.err, err);
        if (pid_index >= 0 && fds[pid_index].revents != 0) exited = true;
    }
    child.out.reset();
    child.err.reset();
}

}  // namespace

std::vector<std::string> split_output_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    if (bytes.empty()) return lines;
    std::string text = util::is_valid_utf8(bytes) ? std::string(bytes) : util::utf8_lossy(bytes);
    std::string_view rest(text);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

std::expected<void, std::string> run_install(ProcessManager& manager, std::string_view pid_key,
                                             const std::string& folder,
                                             std::string_view install_command,
                                             std::string_view log_key, seam::AppHandle& handle,
                                             std::string_view app_id, std::string_view mode) {
    return run_install_cancellable(manager, pid_key, folder, install_command, log_key, handle,
                                   app_id, mode, [] { return false; });
}

std::expected<void, std::string> run_install_cancellable(
    ProcessManager& manager, std::string_view pid_key, const std::string& folder,
    std::string_view install_command, std::string_view log_key, seam::AppHandle& handle,
    std::string_view app_id, std::string_view mode, const std::function<bool()>& cancelled) {
    auto& logs = *manager.logs();
    auto line = [&](std::string_view stream, std::string_view text) {
        auto cleaned = logs::push_log(logs, log_key, stream, text);
        logs::emit_log_line(handle, app_id, mode, stream, cleaned);
    };
    line("system", fmt::format("Installing dependencies: {}", install_command));
    auto spawned = util::spawn(shell_command(install_command, folder));
    if (!spawned) return std::unexpected(fmt::format("Failed to run install: {}", spawned.error()));
    util::Child child = std::move(*spawned);
    auto pid = static_cast<std::uint32_t>(child.pid());
    manager.register_transient_pid(pid_key, pid);
    if (cancelled()) monitor::MonitorService::kill_session_tree(pid);

    std::string out, err;
    collect_output(child, out, err);
    auto status = child.wait();
    manager.unregister_transient_pid(pid_key);
    if (!status) return std::unexpected(fmt::format("Failed to run install: {}", status.error()));
    for (const auto& text : split_output_lines(out)) line("stdout", text);
    for (const auto& text : split_output_lines(err)) line("stderr", text);
    if (!status->success()) {
        int code = status->code ? *status->code : 1;
        return std::unexpected(fmt::format("Dependency install failed (exit {})", code));
    }
    line("system", "Dependencies installed");
    return {};
}

}  // namespace process
