// The document-start script that gives the page its bridge object, `window.__ORVEL__`.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The script for one view: its window label and the view's secret, which every message to the
// shell must carry so that no frame or page but the one this script ran in can call anything.
// `dev_origin`, when not empty, is the development server's origin, the only other page that
// gets the bridge.
[[nodiscard]] std::string bridge_script(std::string_view label, std::string_view secret,
                                        std::string_view dev_origin = {});

// The name of the script message handler the bridge posts to.
inline constexpr const char* kBridgeHandler = "orvel";

// The scheme of the program's own page and the one for local files (app icons).
inline constexpr const char* kPageScheme = "orvel";
inline constexpr const char* kFileScheme = "orvel-asset";
inline constexpr std::string_view kPageOrigin = "orvel://localhost";

}  // namespace platform
