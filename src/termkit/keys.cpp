/*
 * Decodes a terminal's input bytes into key and paste events. feed appends to buf_, and next runs
 * decode step by step until a step yields an event or needs more bytes. pos_ is the first byte not
 * yet consumed: outside a paste, an Incomplete step leaves it alone, so the whole sequence is
 * decoded afresh after the next feed, while a Skipped step has moved it past what it dropped. The
 * start marker of a paste sets in_paste_, and from then on the bytes go to take_paste until the
 * end marker turns up.
 */
#include "termkit/keys.h"

#include <vector>

#include "termkit/width.h"

namespace tovik::termkit {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

// Length of the UTF-8 sequence a lead byte announces (0: not a lead byte).
size_t utf8_len(unsigned char b) {
    // C0 and C1 could only begin overlong forms, and bytes above F4 would exceed U+10FFFF. They
    // give 0, as continuation bytes do, so the decoder does not wait for bytes to follow them.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

KeyEvent key(KeyCode code, uint8_t mods = 0) {
    KeyEvent k;
    k.code = code;
    k.mods = mods;
    return k;
}

KeyEvent char_key(char32_t c, uint8_t mods = 0) {
    KeyEvent k;
    k.code = KeyCode::Char;
    k.ch = c;
    k.mods = mods;
    return k;
}

KeyEvent fn_key(int n, uint8_t mods = 0) {
    KeyEvent k;
    k.code = KeyCode::F;
    k.fn = static_cast<uint8_t>(n);
    k.mods = mods;
    return k;
}

// The modifier parameter of xterm's sequences: 1 + a bit set of Shift 1,
// Alt 2, Control 4, Meta 8 (Meta counts as Alt).
uint8_t mods_from_param(int p) {
    if (p <= 1) return 0;
    int m = p - 1;
    uint8_t out = 0;
    if (m & 1) out |= kShift;
    if (m & 2) out |= kAlt;
    if (m & 4) out |= kCtrl;
    if (m & 8) out |= kAlt;
    return out;
}

// A single control byte or printable ASCII byte as a key.
std::optional<KeyEvent> byte_key(unsigned char b) {
    switch (b) {
    case 0x0D: return key(KeyCode::Enter);
    case 0x09: return key(KeyCode::Tab);
    case 0x7F:
    case 0x08: return key(KeyCode::Backspace);
    case 0x00: return char_key(' ', kCtrl);
    default: break;
    }
    // 0x03 becomes 'a' + 2, Ctrl+c.
    if (b >= 0x01 && b <= 0x1A) return char_key(static_cast<char32_t>('a' + b - 1), kCtrl);
    // 0x1C to 0x1F become Ctrl+4 to Ctrl+7.
    if (b >= 0x1C && b <= 0x1F) return char_key(static_cast<char32_t>('4' + b - 0x1C), kCtrl);
    if (b >= 0x20 && b < 0x7F) return char_key(b);
    return std::nullopt;
}

}  // namespace

std::string describe(const KeyEvent& k) {
    std::string s;
    // The modifiers come in a fixed order, whatever order they were pressed in.
    if (k.ctrl()) s += "Ctrl+";
    if (k.alt()) s += "Alt+";
    if (k.shift()) s += "Shift+";
    switch (k.code) {
    case KeyCode::Char:
        if (k.ch == ' ') s += "Space";
        else append_utf8(s, k.ch);
        break;
    case KeyCode::Enter: s += "Enter"; break;
    case KeyCode::Tab: s += "Tab"; break;
    case KeyCode::BackTab: s += "BackTab"; break;
    case KeyCode::Backspace: s += "Backspace"; break;
    case KeyCode::Esc: s += "Esc"; break;
    case KeyCode::Left: s += "Left"; break;
    case KeyCode::Right: s += "Right"; break;
    case KeyCode::Up: s += "Up"; break;
    case KeyCode::Down: s += "Down"; break;
    case KeyCode::Home: s += "Home"; break;
    case KeyCode::End: s += "End"; break;
    case KeyCode::PageUp: s += "PageUp"; break;
    case KeyCode::PageDown: s += "PageDown"; break;
    case KeyCode::Insert: s += "Insert"; break;
    case KeyCode::Delete: s += "Delete"; break;
    case KeyCode::F: s += "F" + std::to_string(k.fn); break;
    case KeyCode::WheelUp: s += "WheelUp"; break;
    case KeyCode::WheelDown: s += "WheelDown"; break;
    }
    return s;
}

void KeyDecoder::feed(std::string_view bytes) {
    compact();
    buf_.append(bytes);
}

void KeyDecoder::compact() {
    // Erasing shifts the unread bytes down, so it waits until nothing is left to shift or more
    // than 4096 bytes have been consumed. Offsets into buf_ taken before this call are no longer
    // valid after it.
    if (pos_ > 0 && (pos_ == buf_.size() || pos_ > 4096)) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
}

// Loops only after a Skipped step, and each of those has moved pos_ or begun a paste, so the loop
// ends. `final` does not cut a paste short.
std::optional<InputEvent> KeyDecoder::next(bool final) {
    for (;;) {
        if (!in_paste_ && pos_ >= buf_.size()) {
            compact();
            return std::nullopt;
        }
        InputEvent ev;
        Step s = decode(final, ev);
        if (s == Step::Event) return ev;
        if (s == Step::Incomplete) return std::nullopt;
    }
}

bool KeyDecoder::take_paste(InputEvent& out) {
    std::string_view rest(buf_.data() + pos_, buf_.size() - pos_);
    size_t end = rest.find(kPasteEnd);
    if (end == std::string_view::npos) {
        // Keep what could be the start of the end marker.
        size_t keep = std::min(rest.size(), kPasteEnd.size() - 1);
        paste_.append(rest.substr(0, rest.size() - keep));
        pos_ += rest.size() - keep;
        compact();
        return false;
    }
    paste_.append(rest.substr(0, end));
    pos_ += end + kPasteEnd.size();
    in_paste_ = false;
    out = PasteEvent{std::move(paste_)};
    // A moved-from string has an unspecified value, so it is emptied before the next paste.
    paste_.clear();
    return true;
}

KeyDecoder::Step KeyDecoder::decode(bool final, InputEvent& out) {
    // Checked before anything else, so that Esc and control bytes inside a paste stay text.
    if (in_paste_) return take_paste(out) ? Step::Event : Step::Incomplete;
    unsigned char b = static_cast<unsigned char>(buf_[pos_]);
    if (b == 0x1B) return decode_escape(final, out);
    if (b >= 0x80) {
        size_t n = utf8_len(b);
        if (n != 0 && pos_ + n > buf_.size() && !final) {
            // Wait for the rest, unless a byte already seen cannot belong to it.
            bool fits = true;
            // E4 followed by 'a' is decoded at once instead of holding back the 'a' as well.
            for (size_t k = pos_ + 1; k < buf_.size(); ++k)
                if ((static_cast<unsigned char>(buf_[k]) & 0xC0) != 0x80) fits = false;
            if (fits) return Step::Incomplete;
        }
        size_t i = pos_;
        char32_t c = next_char(buf_, i);
        pos_ = i;
        out = char_key(c);
        return Step::Event;
    }
    ++pos_;
    auto k = byte_key(b);
    if (!k) return Step::Skipped;
    out = *k;
    return Step::Event;
}

// Resolves what follows an Esc: a CSI or SS3 sequence, another key (Alt), or nothing (the Esc
// key). Without `final`, an Esc at the end of the buffer waits, as it may be the start of any of
// these.
KeyDecoder::Step KeyDecoder::decode_escape(bool final, InputEvent& out) {
    const size_t start = pos_;
    // Consumes the Esc alone; whatever follows it is decoded by the next step.
    auto lone_esc = [&] {
        pos_ = start + 1;
        out = key(KeyCode::Esc);
        return Step::Event;
    };
    if (start + 1 >= buf_.size()) {
        if (!final) return Step::Incomplete;
        return lone_esc();
    }
    unsigned char c = static_cast<unsigned char>(buf_[start + 1]);
    if (c == '[' || c == 'O') {
        Step s = c == '[' ? decode_csi(start + 2, final, out, 0) : decode_ss3(start + 2, final, out, 0);
        // With `final`, "\x1b[1" becomes Alt+[ and then a plain 1, so no byte is lost.
        if (s != Step::Incomplete || !final) return s;
        // Nothing more came: Alt and the bracket or the O.
        pos_ = start + 2;
        out = char_key(c, kAlt);
        return Step::Event;
    }
    // The second Esc may begin a sequence of its own: Esc Esc [ A gives Esc, then Up.
    if (c == 0x1B) return lone_esc();
    // Esc before another key: Alt+key.
    KeyEvent next;
    size_t after = start + 2;
    if (c >= 0x80) {
        size_t n = utf8_len(c);
        if (n != 0 && start + 1 + n > buf_.size() && !final) return Step::Incomplete;
        size_t i = start + 1;
        next = char_key(next_char(buf_, i));
        after = i;
    } else {
        auto k = byte_key(c);
        if (!k) return lone_esc();
        next = *k;
    }
    pos_ = after;
    // Added to the modifiers byte_key found: Esc 0x02 is Ctrl+Alt+b.
    next.mods |= kAlt;
    out = next;
    return Step::Event;
}

// `i` is the index just after "ESC [", and `extra` holds modifiers to add to the key. pos_ is not
// touched before the end of the sequence is found, which lets an incomplete one be retried from
// its Esc.
KeyDecoder::Step KeyDecoder::decode_csi(size_t i, bool final, InputEvent& out, uint8_t extra) {
    const size_t n = buf_.size();
    if (i >= n) return Step::Incomplete;
    // Linux console: ESC [ [ A to ESC [ [ E are F1 to F5.
    if (buf_[i] == '[') {
        if (i + 1 >= n) return Step::Incomplete;
        char f = buf_[i + 1];
        pos_ = i + 2;
        if (f >= 'A' && f <= 'E') {
            out = fn_key(1 + (f - 'A'), extra);
            return Step::Event;
        }
        return Step::Skipped;
    }
    const size_t params_start = i;
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(buf_[i]);
        if (b >= 0x40 && b <= 0x7E) break;        // final byte
        if (b < 0x20 || b > 0x3F) {               // not a parameter or intermediate byte
            // In "ESC [ 1 ESC" the second Esc is kept and starts the next step.
            pos_ = i;                             // drop the broken sequence, keep the byte
            return Step::Skipped;
        }
        ++i;
    }
    if (i >= n) return Step::Incomplete;
    const char fin = buf_[i];
    std::string_view raw(buf_.data() + params_start, i - params_start);
    // Set before the sequence is interpreted, so an unknown one is swallowed whole and its
    // parameters do not turn into typed characters.
    pos_ = i + 1;

    std::vector<int> p;
    bool private_marker = !raw.empty() && (raw[0] == '<' || raw[0] == '?' || raw[0] == '>' || raw[0] == '=');
    {
        // -1 marks an omitted parameter, for which param() gives the default: "1;5" yields {1, 5},
        // ";5" yields {-1, 5} and an empty string {-1}.
        int v = -1;
        bool sub = false;
        for (char ch : raw) {
            if (ch >= '0' && ch <= '9') {
                // Digits after a colon are passed over, so "1:2;3" yields {1, 3}.
                if (!sub) v = (v < 0 ? 0 : v) * 10 + (ch - '0');
                if (v > 100000) v = 100000;
            } else if (ch == ';') {
                p.push_back(v);
                v = -1;
                sub = false;
            } else if (ch == ':') {
                sub = true;  // sub-parameters are not used
            }
        }
        p.push_back(v);
    }
    auto param = [&](size_t k, int dflt) { return k < p.size() && p[k] >= 0 ? p[k] : dflt; };
    if (raw.starts_with('<') && (fin == 'M' || fin == 'm')) {
        // An SGR mouse report: button ; column ; row. Only the wheel counts
        // (64 up, 65 down, with modifier bits 4, 8, 16); clicks, drags and
        // releases are dropped.
        const int button = param(0, -1);
        // The low two bits pick the direction and the modifier bits do not disturb them: 68 is
        // still up. 66 and 67 are dropped. The event carries no modifiers.
        if (fin == 'M' && button >= 64 && button < 128 && (button & 3) < 2) {
            out = key((button & 1) ? KeyCode::WheelDown : KeyCode::WheelUp);
            return Step::Event;
        }
        return Step::Skipped;
    }
    if (private_marker) return Step::Skipped;  // other replies
    // The second parameter holds the modifiers: "ESC [ 1 ; 5 A" is Ctrl+Up, and plain "ESC [ A"
    // falls back to 1, none.
    uint8_t mods = static_cast<uint8_t>(mods_from_param(param(1, 1)) | extra);

    switch (fin) {
    case 'A': out = key(KeyCode::Up, mods); return Step::Event;
    case 'B': out = key(KeyCode::Down, mods); return Step::Event;
    case 'C': out = key(KeyCode::Right, mods); return Step::Event;
    case 'D': out = key(KeyCode::Left, mods); return Step::Event;
    case 'H': out = key(KeyCode::Home, mods); return Step::Event;
    case 'F': out = key(KeyCode::End, mods); return Step::Event;
    // Shift is added because terminals commonly send Shift+Tab as a bare "ESC [ Z".
    case 'Z': out = key(KeyCode::BackTab, static_cast<uint8_t>(mods | kShift)); return Step::Event;
    case 'P': out = fn_key(1, mods); return Step::Event;
    case 'Q': out = fn_key(2, mods); return Step::Event;
    case 'R': out = fn_key(3, mods); return Step::Event;
    case 'S': out = fn_key(4, mods); return Step::Event;
    case '~': {
        int code = param(0, 0);
        switch (code) {
        case 1:
        case 7: out = key(KeyCode::Home, mods); return Step::Event;
        case 2: out = key(KeyCode::Insert, mods); return Step::Event;
        case 3: out = key(KeyCode::Delete, mods); return Step::Event;
        case 4:
        case 8: out = key(KeyCode::End, mods); return Step::Event;
        case 5: out = key(KeyCode::PageUp, mods); return Step::Event;
        case 6: out = key(KeyCode::PageDown, mods); return Step::Event;
        case 200:
            // No event yet: Skipped makes next() go round again, and decode passes the bytes
            // behind the marker to take_paste.
            in_paste_ = true;
            paste_.clear();
            return Step::Skipped;
        default: break;
        }
        // The codes leave out 16 and 22, so the number is looked up, not computed: 17 is F6, 23 is
        // F11.
        static const int kFn[][2] = {{11, 1}, {12, 2}, {13, 3}, {14, 4}, {15, 5}, {17, 6},
                                      {18, 7}, {19, 8}, {20, 9}, {21, 10}, {23, 11}, {24, 12}};
        for (const auto& f : kFn) {
            if (f[0] == code) {
                out = fn_key(f[1], mods);
                return Step::Event;
            }
        }
        return Step::Skipped;
    }
    case 'u': {  // CSI code ; modifiers u
        int code = param(0, -1);
        if (code < 0) return Step::Skipped;
        // These control codes have a KeyCode of their own: "13;2" is Shift+Enter, while "97;5"
        // goes on to become Ctrl+a.
        switch (code) {
        case 13: out = key(KeyCode::Enter, mods); return Step::Event;
        case 9: out = key(KeyCode::Tab, mods); return Step::Event;
        case 27: out = key(KeyCode::Esc, mods); return Step::Event;
        case 127: out = key(KeyCode::Backspace, mods); return Step::Event;
        default: break;
        }
        // Other control codes have no key here and are dropped.
        if (code < 32 || code > 0x10FFFF) return Step::Skipped;
        out = char_key(static_cast<char32_t>(code), mods);
        return Step::Event;
    }
    default: return Step::Skipped;  // focus reports and anything unknown
    }
    (void)final;
}

// Takes exactly one byte after "ESC O", the form terminals use for F1 to F4 and, in application
// mode, for the cursor keys. An unknown byte is consumed along with the prefix, so it does not
// show up as a typed letter.
KeyDecoder::Step KeyDecoder::decode_ss3(size_t i, bool final, InputEvent& out, uint8_t extra) {
    if (i >= buf_.size()) return Step::Incomplete;
    char c = buf_[i];
    pos_ = i + 1;
    switch (c) {
    case 'P': out = fn_key(1, extra); return Step::Event;
    case 'Q': out = fn_key(2, extra); return Step::Event;
    case 'R': out = fn_key(3, extra); return Step::Event;
    case 'S': out = fn_key(4, extra); return Step::Event;
    case 'A': out = key(KeyCode::Up, extra); return Step::Event;
    case 'B': out = key(KeyCode::Down, extra); return Step::Event;
    case 'C': out = key(KeyCode::Right, extra); return Step::Event;
    case 'D': out = key(KeyCode::Left, extra); return Step::Event;
    case 'H': out = key(KeyCode::Home, extra); return Step::Event;
    case 'F': out = key(KeyCode::End, extra); return Step::Event;
    case 'M': out = key(KeyCode::Enter, extra); return Step::Event;
    default: return Step::Skipped;
    }
    (void)final;
}

}  // namespace tovik::termkit
