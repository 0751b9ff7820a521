// The credential store of the desktop: the Secret Service, through libsecret.
#pragma once

#include <memory>

#include "secrets/credentials.h"

namespace platform {

// Items are kept under the schema "com.kelvane.orvel-launcher" with the attributes
// service = "orvel-launcher" and account = the account name. A call that does not finish within
// a few seconds (a keyring waiting for an unlock prompt) fails instead of hanging its caller. The
// keyring may show its password prompt once per run of the program; later calls that would need
// one fail at once.
[[nodiscard]] std::shared_ptr<secrets::CredentialStore> make_secret_service_store();

}  // namespace platform
