// The two output readers of a build or custom command, which its run waits for before it reports
// the exit code. The wait is bounded: a process the command left behind may hold the pipes open
// for ever, and must not keep the run "in progress" after the command itself has ended. The
// readers are workers of the supervisor, which stops and joins them at the latest when it ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "logs/log_store.h"
#include "process/capture.h"
#include "util/spawn.h"
#include "util/workers.h"

namespace seam {
class AppHandle;
}

namespace process {

// How long the readers may still take once the command has ended.
inline constexpr std::chrono::milliseconds kReaderJoinGrace{2000};

class BoundedReaders {
  public:
    // Takes the child's pipes and starts one reader per pipe, standard output first. Throws when
    // a reader cannot be started (the caller turns that into its error text).
    BoundedReaders(util::Workers& workers, util::Child& child, const std::string& app_id,
                   const std::string& mode, std::shared_ptr<logs::LogStore> logs,
                   std::shared_ptr<seam::AppHandle> app)
        : done_(std::make_shared<Done>()) {
        start(workers, std::move(child.out), "stdout", app_id, mode, logs, app);
        start(workers, std::move(child.err), "stderr", app_id, mode, logs, app);
    }
    BoundedReaders(const BoundedReaders&) = delete;
    BoundedReaders& operator=(const BoundedReaders&) = delete;

    // Waits until both readers have ended, at most the grace. Answers whether they had.
    bool join_within(std::chrono::milliseconds grace = kReaderJoinGrace) {
        std::unique_lock lock(done_->mutex);
        return done_->cv.wait_for(lock, grace, [&] { return done_->count == started_; });
    }

  private:
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        int count = 0;
    };

    void start(util::Workers& workers, util::UniqueFd pipe, const char* stream,
               const std::string& app_id, const std::string& mode,
               const std::shared_ptr<logs::LogStore>& logs,
               const std::shared_ptr<seam::AppHandle>& app) {
        if (!pipe.valid()) return;
        bool started =
            workers.spawn([done = done_, pipe = std::move(pipe), stream = std::string(stream),
                           app_id, mode, logs, app](std::stop_token stop) mutable {
                struct Count {
                    Done& done;
                    ~Count() {
                        std::lock_guard lock(done.mutex);
                        ++done.count;
                        done.cv.notify_all();
                    }
                } count{*done};
                stream_output(std::move(pipe), stream, app_id, mode, *logs, *app, stop);
            });
        if (!started) throw std::runtime_error("no thread for an output reader");
        ++started_;
    }

    std::shared_ptr<Done> done_;
    int started_ = 0;
};

}  // namespace process
