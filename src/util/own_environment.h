// Settings the launcher gives the libraries inside its own processes through the environment (the
// web engine reads some of its choices from there). They are meant for this program alone: the
// environment a started program receives leaves out the ones the launcher set itself, and keeps
// those that were already set when it started.
#pragma once

#include <string_view>
#include <vector>

namespace util {

// Sets `name` to `value` for this process unless it is set already. Only before any thread starts:
// the environment is not safe to change while others may read it.
void set_own_variable(const char* name, const char* value);

// This process's environment as a program it starts receives it ("NAME=value" entries).
[[nodiscard]] std::vector<std::string_view> inherited_environment();

}  // namespace util
