#include "windows/desktop.h"

#include <mutex>
#include <utility>

namespace windows {
namespace {

// Before the shell installs its desktop (and in the headless host) nothing is shown, so there is
// nothing to activate or colour, and a timer would have no loop to run on.
class StandInDesktop final : public Desktop {
  public:
    void set_activation_policy(ActivationPolicy) override {}
    void activate_ignoring_other_apps() override {}
    Appearance appearance() override { return Appearance::Light; }
    TaskId run_after(std::chrono::milliseconds, std::function<void()>) override { return 0; }
    void cancel(TaskId) override {}
    void exit(int) override {}
};

std::mutex& slot_lock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<Desktop>& slot() {
    static std::shared_ptr<Desktop> installed;
    return installed;
}

}  // namespace

void install_desktop(std::shared_ptr<Desktop> desktop) {
    std::lock_guard guard(slot_lock());
    slot() = std::move(desktop);
}

Desktop& desktop() {
    static StandInDesktop stand_in;
    std::lock_guard guard(slot_lock());
    // The installed desktop is kept for the life of the program, so the reference stays valid.
    if (slot()) return *slot();
    return stand_in;
}

}  // namespace windows
