// What a started child writes on its standard output, read to its end.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>

#include "util/spawn.h"

namespace testing_support {

// Starts the child with its output piped and answers all it wrote once it has ended, or the
// spawn's error.
inline std::string child_output(util::SpawnOptions options,
                                std::optional<util::ExitStatus>* status = nullptr) {
    options.out = util::Stdio::Pipe;
    auto child = util::spawn(options);
    if (!child) return "spawn failed: " + child.error();
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(child->out.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    auto ended = child->wait();
    if (status && ended) *status = *ended;
    return text;
}

}  // namespace testing_support
