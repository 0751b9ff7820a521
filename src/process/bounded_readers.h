// The two output readers of a build or custom command, which its run waits for before it reports
// the exit code. The wait is bounded: a process the command left behind may hold the pipes open
// for ever, and must not keep the run "in progress" after the command itself has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logs/log_store.h"
#include "process/capture.h"
#include "util/spawn.h"

namespace seam {
class AppHandle;
}

namespace process {

// How long the readers may still take once the command has ended.
inline constexpr std::chrono::milliseconds READER_JOIN_GRACE{2000};

class BoundedReaders {
  public:
    // Takes the child's pipes and starts one reader per pipe, standard output first. Throws when
    // a thread cannot be started (the caller turns that into its error text).
    BoundedReaders(util::Child& child, const std::string& app_id, const std::string& mode,
                   std::shared_ptr<logs::LogStore> logs, seam::AppHandle& app)
        : done_(std::make_shared<Done>()) {
        try {
            start(out_, std::move(child.out), "stdout", app_id, mode, logs, app);
            start(err_, std::move(child.err), "stderr", app_id, mode, logs, app);
        } catch (...) {
            detach();
            throw;
        }
    }
    BoundedReaders(const BoundedReaders&) = delete;
    BoundedReaders& operator=(const BoundedReaders&) = delete;
    ~BoundedReaders() { detach(); }

    // Joins both readers when they end within the grace; otherwise leaves them to end by
    // themselves. Answers whether both had ended.
    bool join_within(std::chrono::milliseconds grace = READER_JOIN_GRACE) {
        bool ended;
        {
            std::unique_lock lock(done_->mutex);
            ended = done_->cv.wait_for(lock, grace, [&] { return done_->count == started_; });
        }
        if (!ended) {
            detach();
            return false;
        }
        if (out_.joinable()) out_.join();
        if (err_.joinable()) err_.join();
        return true;
    }

    void detach() {
        if (out_.joinable()) out_.detach();
        if (err_.joinable()) err_.detach();
    }

  private:
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        int count = 0;
    };

    void start(std::thread& slot, util::UniqueFd pipe, const char* stream,
               const std::string& app_id, const std::string& mode,
               const std::shared_ptr<logs::LogStore>& logs, seam::AppHandle& app) {
        if (!pipe.valid()) return;
        slot = std::thread([done = done_, pipe = std::move(pipe), stream = std::string(stream),
                            app_id, mode, logs, &app]() mutable {
            try {
                stream_output(std::move(pipe), stream, app_id, mode, *logs, app);
            } catch (...) {
                // A reader that fails only loses the rest of its pipe.
            }
            std::lock_guard lock(done->mutex);
            ++done->count;
            done->cv.notify_all();
        });
        ++started_;
    }

    std::shared_ptr<Done> done_;
    int started_ = 0;
    std::thread out_;
    std::thread err_;
};

}  // namespace process
