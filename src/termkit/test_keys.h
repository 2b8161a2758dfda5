// For tests: key events as the key decoder gives them, built in one call.
#pragma once
#include <cstdint>

#include "termkit/keys.h"

namespace tovik::termkit::testing {

// A named key (arrows, Enter, Backspace, ...) with its modifiers.
inline KeyEvent key(KeyCode code, std::uint8_t mods = 0) {
    KeyEvent k;
    k.code = code;
    k.mods = mods;
    return k;
}

// A typed character with its modifiers.
inline KeyEvent ch(char32_t c, std::uint8_t mods = 0) {
    KeyEvent k;
    k.ch = c;
    k.mods = mods;
    return k;
}

// Function key F`n`.
inline KeyEvent fkey(int n) {
    KeyEvent k;
    k.code = KeyCode::F;
    k.fn = static_cast<std::uint8_t>(n);
    return k;
}

}  // namespace tovik::termkit::testing
