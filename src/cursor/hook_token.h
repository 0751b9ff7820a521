// The token every stop-hook script sends to the hook endpoint, kept in the credential store.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace cursor {

// 64 lower-case hex characters, made from 32 bytes of the kernel's random source the first time
// it is needed and then kept in the store, so scripts written earlier stay valid. Serialised, so
// two first uses get one token. A stored value of any other form is replaced. Fails when the
// store cannot keep a new token: a token nobody can read back would lock every script out.
[[nodiscard]] std::expected<std::string, std::string> hook_token();

// Exactly 64 characters of 0-9 and a-f: the only form of token ever written into a script or
// compared with a request.
[[nodiscard]] bool is_valid_hook_token(std::string_view token);

// 32 random bytes as 64 lower-case hex characters, or the system's error text.
[[nodiscard]] std::expected<std::string, std::string> make_hook_token();

}  // namespace cursor
