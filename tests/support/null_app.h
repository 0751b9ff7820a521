// An application handle that drops everything and has no managed state yet: for code paths that
// must not need the shell.
#pragma once

#include "seam/app_handle.h"

namespace testing_support {

class NullApp final : public seam::AppHandle {
  public:
    void emit(std::string_view, const util::Json&) override {}
    void post_to_main(std::function<void()>) override {}
    void notify(std::string_view) override {}
    void notify_with_action(std::string, std::string, std::function<void()>) override {}
    bool popover_focused_and_visible() override { return false; }
    std::shared_ptr<backend::AppState> state() override { return nullptr; }
};

}  // namespace testing_support
