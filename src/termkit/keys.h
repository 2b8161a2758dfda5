// Keys and pastes from the bytes a terminal sends: UTF-8 characters,
// control letters, Alt as a leading Esc, CSI and SS3 sequences with
// modifiers (xterm and Linux-console forms), bracketed pastes and the
// mouse wheel of SGR mouse reports.
//
// A leading Esc is ambiguous: Alt+b and a quick Esc followed by b are the
// same two bytes. An Esc with another key right behind it (within the
// reader's short delay, or in the same read) is Alt+that key; the Esc key
// is an Esc that nothing follows. So Alt+letter never becomes an Esc (which
// a program may give a drastic meaning) followed by a stray letter; a
// program ignores the Alt keys it gives no meaning.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovik::termkit {

enum class KeyCode : uint8_t {
    Char,  // `ch` holds the character
    Enter,
    Tab,
    BackTab,
    Backspace,
    Esc,
    Left,
    Right,
    Up,
    Down,
    Home,
    End,
    PageUp,
    PageDown,
    Insert,
    Delete,
    F,  // `fn` holds the number, 1 to 12
    // The mouse wheel turned one notch (SGR mouse reports).
    WheelUp,
    WheelDown,
};

enum Modifier : uint8_t {
    kShift = 1,
    kAlt = 2,
    kCtrl = 4,
};

struct KeyEvent {
    KeyCode code = KeyCode::Char;
    char32_t ch = 0;
    uint8_t fn = 0;
    uint8_t mods = 0;

    bool ctrl() const { return (mods & kCtrl) != 0; }
    bool alt() const { return (mods & kAlt) != 0; }
    bool shift() const { return (mods & kShift) != 0; }
    bool is_char(char32_t c) const { return code == KeyCode::Char && ch == c; }
    bool operator==(const KeyEvent&) const = default;
};

// The text of one bracketed paste, as the terminal sent it.
struct PasteEvent {
    std::string text;
    bool operator==(const PasteEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, PasteEvent>;

// Readable name of a key ("Ctrl+C", "Alt+Enter", "F1", "a"), for tests and
// logs.
std::string describe(const KeyEvent& key);

// Turns terminal input bytes into events. Feed it what was read, then take
// events until it has none. A sequence that may still grow (a lone Esc, the
// first bytes of a CSI or of a UTF-8 character) waits for more bytes; when
// none come within a short delay, the reader calls next(true) and the bytes
// count as what they are so far (a lone Esc is the Esc key). A paste waits
// for its end marker however long it takes.
class KeyDecoder {
public:
    void feed(std::string_view bytes);

    // The next complete event; with `final`, an incomplete sequence at the
    // end of the input is decoded as it stands.
    std::optional<InputEvent> next(bool final = false);

    // Bytes wait that form no event yet.
    bool has_partial() const { return pos_ < buf_.size(); }
    // A bracketed paste has begun and not ended.
    bool in_paste() const { return in_paste_; }

private:
    enum class Step { Event, Incomplete, Skipped };
    Step decode(bool final, InputEvent& out);
    Step decode_escape(bool final, InputEvent& out);
    Step decode_csi(size_t start, bool final, InputEvent& out, uint8_t extra_mods);
    Step decode_ss3(size_t start, bool final, InputEvent& out, uint8_t extra_mods);
    bool take_paste(InputEvent& out);
    void compact();

    std::string buf_;
    size_t pos_ = 0;
    bool in_paste_ = false;
    std::string paste_;
};

}  // namespace tovik::termkit
