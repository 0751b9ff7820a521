// One-line propagation of a failed step: `auto x = TRY(step());` answers the step's error from
// the enclosing function, or yields the step's value. Works on any std::expected whose error the
// enclosing function's result accepts, including std::expected<void, E> (which yields nothing).
#pragma once

#include <expected>
#include <utility>

// A GNU statement expression; `__extension__` keeps -Wpedantic quiet about it.
#define TRY(...)                                                                  \
    __extension__({                                                               \
        auto&& try_result_ = (__VA_ARGS__);                                       \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                           \
    })
