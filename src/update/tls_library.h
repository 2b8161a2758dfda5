// OpenSSL, loaded when the updater's client first needs TLS: libssl and
// libcrypto are not linked, so no process pays for mapping and relocating
// them at start-up, and most never load them at all.
#pragma once

#include "util/result.h"

namespace tovik::update {

// Loads libssl.so.3 and binds every OpenSSL function the client calls.
// Call it, and have it succeed, before the first OpenSSL call; later calls
// give the first one's result.
Result<void> load_tls_library();

}  // namespace tovik::update
