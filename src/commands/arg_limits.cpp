/*
 * Searches a command's arguments for text that breaks a limit and stops at the first hit.
 * find_arg_problem takes the top-level arguments in turn and hands the keys and strings it meets
 * to text_problem, whose reason it pairs with the top-level key.
 */
#include "commands/arg_limits.h"

#include <vector>

#include <fmt/format.h>

namespace commands {
namespace {

std::optional<std::string> text_problem(const std::string& text) {
    // Counts bytes, not characters; a text of exactly 1048576 bytes still passes.
    if (text.size() > kMaxArgTextBytes)
        return fmt::format("text longer than {} bytes", kMaxArgTextBytes);
    if (text.find('\0') != std::string::npos) return std::string("text contains a NUL character");
    return std::nullopt;
}

}  // namespace

std::optional<ArgProblem> find_arg_problem(const util::Json& args) {
    if (!args.is_object()) return std::nullopt;
    for (const auto& [key, top] : args.items()) {
        if (auto bad = text_problem(key)) return ArgProblem{"args", *bad};
        // Walked with a stack of our own: the depth of the value is the sender's choice.
        std::vector<const util::Json*> pending{&top};
        while (!pending.empty()) {
            // Taken from the back, so of two bad strings in one array the later is reported. The
            // pointers lead into args, which stays unchanged throughout.
            const util::Json* value = pending.back();
            pending.pop_back();
            if (value->is_string()) {
                if (auto bad = text_problem(value->get_ref<const std::string&>()))
                    return ArgProblem{key, *bad};
            } else if (value->is_object()) {
                for (const auto& [inner_key, inner] : value->items()) {
                    if (auto bad = text_problem(inner_key)) return ArgProblem{key, *bad};
                    pending.push_back(&inner);
                }
            } else if (value->is_array()) {
                for (const auto& inner : *value) pending.push_back(&inner);
            }
        }
    }
    return std::nullopt;
}

}  // namespace commands
