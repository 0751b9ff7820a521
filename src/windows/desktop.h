// What the window logic needs of the desktop beyond the windows themselves (windows/window.h):
// the activation state, the system appearance, main-loop timers and the program's exit. The GTK
// shell installs its implementation at set-up; until then (and in the headless host) a stand-in
// answers the light appearance, runs no timer and changes nothing.
//
// Every method is called on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace windows {

enum class Appearance { Light, Dark };

// Regular: the program takes part in the desktop (its visible windows are presented and raised);
// accessory: the tray icon is its only presence.
enum class ActivationPolicy { Regular, Accessory };

using TaskId = std::uint64_t;

class Desktop {
  public:
    virtual ~Desktop() = default;

    virtual void set_activation_policy(ActivationPolicy policy) = 0;
    // Brings the program's visible windows to the front; does nothing off the main thread.
    virtual void activate_ignoring_other_apps() = 0;
    [[nodiscard]] virtual Appearance appearance() = 0;

    // Runs `task` on the main thread once `delay` has passed; `cancel` drops a task not yet run.
    virtual TaskId run_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
    virtual void cancel(TaskId task) = 0;

    // Ends the event loop; the process then exits with `code`.
    virtual void exit(int code) = 0;
};

void install_desktop(std::shared_ptr<Desktop> desktop);
// The installed desktop, or the stand-in.
[[nodiscard]] Desktop& desktop();

}  // namespace windows
