/*
 * Runs a dependency install as a child process on the calling thread, and turns its output into
 * log lines and its exit into success or an error text. The pid is registered right after the
 * spawn, so that a stop can reach the install while collect_output gathers both pipes into strings
 * and watches for exit and cancellation. Only then is the child waited for, its pid taken out
 * again and the text split into lines for the log. Reading has to come before waiting, since a
 * child blocked on a full pipe would never exit.
 */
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
#include "project/project.h"
#include "util/text.h"

namespace process {
namespace {

using Clock = std::chrono::steady_clock;

// Reads both pipes until they end, or until the child has ended and the grace period is over.
// A run cancelled meanwhile (a stop, the program's quit) ends the install's whole session.
void collect_output(util::Child& child, std::string& out, std::string& err,
                    const std::function<bool()>& cancelled) {
    // Makes the kill happen once. The loop still goes on after it, collecting what is left until
    // the pipes end or the grace period is over.
    bool ended_by_us = false;
    // A pidfd becomes readable when its process exits, so one poll can wait for output and exit
    // together. Where none can be opened, has_exited is asked on each turn instead.
    util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
    bool exited = false;
    std::optional<Clock::time_point> deadline;
    char buffer[65536];
    for (;;) {
        if (!exited && !ended_by_us && cancelled()) {
            monitor::MonitorService::kill_session_tree(static_cast<std::uint32_t>(child.pid()));
            ended_by_us = true;
        }
        if (!exited && !pidfd.valid() && child.has_exited()) exited = true;
        // Set once, on the first turn that knows of the exit, and not extended by later output. An
        // exit noticed at 10.0 s ends the reading by 12.0 s, however much a leftover process still
        // writes.
        if (exited && !deadline)
            deadline = Clock::now() + std::chrono::milliseconds(kInstallDrainAfterExitMs);
        if (!child.out.valid() && !child.err.valid()) break;
        int timeout = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now())
                    .count();
            // Less than a whole millisecond is cut to 0 and ends the loop. A negative value must
            // not reach poll, which would take it as waiting without limit.
            if (left <= 0) break;
            timeout = static_cast<int>(left);
        } else {
            // Neither cancelled nor has_exited can wake poll, so the loop comes round at least
            // every 100 ms to ask them.
            timeout = 100;
        }
        pollfd fds[3];
        nfds_t count = 0;
        // Closed pipes are left out of the array, so positions shift: with output closed, error is
        // at 0 and the pidfd at 1. An index of -1 means not polled this turn.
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
            // Any event leads to a read, a hang-up too, because data may still be waiting in the
            // pipe. The end shows as a read of 0 bytes, which closes the descriptor and takes it
            // out of later turns.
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

// "a\r\n\nb" gives "a", "" and "b": empty lines in the middle are kept. "a\n" gives just "a",
// since nothing is left after the line feed.
std::vector<std::string> split_output_lines(std::string_view bytes) {
    std::vector<std::string> lines;
    if (bytes.empty()) return lines;
    // Checked over the whole text, so a character that was cut between two reads is whole again
    // here. The views below point into this copy.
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

std::expected<void, std::string> run_install(ProcessManager& manager, const InstallRun& install,
                                             seam::AppHandle& handle) {
    auto& logs = *manager.logs();
    const auto mode = install.run.job_name();
    auto line = [&](std::string_view stream, std::string_view text) {
        logs::push_log_and_emit(logs, handle, install.run.app_id, mode, stream, text);
    };
    line("system", fmt::format("Installing dependencies: {}", install.command));
    const bool makes_venv = project::install_makes_venv(install.command);
    // Begun before the spawn and ended only after a successful exit, so every error return below
    // leaves it begun.
    if (makes_venv) project::begin_venv_install(install.folder);
    auto spawned = util::spawn(manager.command_for(install.run, install.command, install.folder));
    if (!spawned) return std::unexpected(fmt::format("Failed to run install: {}", spawned.error()));
    util::Child child = std::move(*spawned);
    auto pid = static_cast<std::uint32_t>(child.pid());
    manager.register_transient_pid(install.run, pid);
    std::string out, err;
    collect_output(child, out, err, install.cancelled);
    auto status = child.wait();
    manager.unregister_transient_pid(install.run);
    if (!status) return std::unexpected(fmt::format("Failed to run install: {}", status.error()));
    // Written before the exit status is judged, so a failed install has its own messages in the
    // log too.
    for (const auto& text : split_output_lines(out)) line("stdout", text);
    for (const auto& text : split_output_lines(err)) line("stderr", text);
    if (!status->success()) {
        int code = status->code ? *status->code : 1;
        return std::unexpected(fmt::format("Dependency install failed (exit {})", code));
    }
    if (makes_venv) project::end_venv_install(install.folder);
    line("system", "Dependencies installed");
    return {};
}

}  // namespace process
