// For objects that detached workers may still use after a test body ends: they stay reachable
// from a static list for the rest of the program, so nothing dangles and the leak checker does not
// count them.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace testing_support {

template <class T>
T* keep_alive(T* object) {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<T>> kept;
    std::lock_guard lock(mutex);
    kept.emplace_back(object);
    return object;
}

}  // namespace testing_support
