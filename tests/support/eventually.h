// Waits, for as long as a test may take, until a condition holds: a bound that tells "happened"
// from "never", not a measure of how soon.
#pragma once

#include <chrono>
#include <thread>

namespace testing_support {

template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace testing_support
