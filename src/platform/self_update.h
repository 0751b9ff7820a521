// Where the shell's self-updater looks for releases. The program always takes its feed and its
// signing key from the application context; only the desktop tests' own build of the program
// (never installed, never released) points it at a loopback feed, that feed's certificate
// authority and the test's signing key. The signature check itself is the same either way.
// Also the start's clean-up of what an interrupted update left behind.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

struct UpdateSource {
    std::string endpoint;           // https address of the feed
    std::string pubkey;             // minisign public key, in any form the updater reads
    std::filesystem::path ca_file;  // PEM bundle trusted instead of the system's store
};

// Replaces the context's feed and key for every later check and installation. Called once,
// before the loop starts, and only by the test build's start-up.
void use_update_source(UpdateSource source);

// Clears what an interrupted update left in this program's installation. Called once by the
// running instance at its start (a second launch only hands over to it, and must not touch the
// staging folder of an update the first one is downloading).
void remove_update_leftovers();

}  // namespace platform
