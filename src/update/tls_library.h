// OpenSSL, loaded when the updater's client first needs TLS: libssl and
// libcrypto are not linked, so no process pays for mapping and relocating
// them at start-up, and most never load them at all.
#pragma once

#include "base/result.h"

namespace tovik::update {

// Loads libssl.so.3 and binds every OpenSSL function the client calls.
// Call it, and have it succeed, before the first OpenSSL call; later calls
// give the first one's result.
Result<void> load_tls_library();

// OpenSSL's error texts, which load_tls_library leaves unloaded. Call it
// (after load_tls_library has succeeded) before turning an OpenSSL error
// code into text; later calls do nothing.
void load_tls_error_texts();

}  // namespace tovik::update
