// A value with the lock that guards it, so that neither is ever reached without the other.
#pragma once

#include <mutex>

namespace util {

template <class T>
struct Guarded {
    mutable std::mutex mutex;
    T value{};
};

}  // namespace util
