/*
 * Checks how KeyDecoder turns terminal bytes into keys and pastes, with each event turned to text
 * so that whole lists can be compared. The table test runs every case twice on fresh decoders:
 * once with all bytes fed before the first next call, once with a single byte per feed. In both,
 * next(false) means more bytes may follow and next(true) means the pause is over, which settles an
 * unfinished escape sequence. The second test drives that flag by hand, because the order of feed
 * and next decides the result there.
 */
#include "termkit/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovik::termkit {
namespace {

// Anything that is not a KeyEvent is taken to be a PasteEvent. A third kind of event in the
// variant would make std::get throw std::bad_variant_access until it gets a branch here.
std::string show(const InputEvent& ev) {
    if (auto* k = std::get_if<KeyEvent>(&ev)) return describe(*k);
    return "Paste(" + std::get<PasteEvent>(ev).text + ")";
}

std::vector<std::string> decode_whole(std::string_view bytes) {
    KeyDecoder d;
    // All bytes are present before the first next(true), so the flag must not cut a complete
    // sequence short: ESC [ A has to come out as Up, not as Esc and two letters.
    d.feed(bytes);
    std::vector<std::string> out;
    while (auto ev = d.next(true)) out.push_back(show(*ev));
    return out;
}

// The same bytes arriving one by one, with no pause long enough to end an
// escape sequence until the very end.
std::vector<std::string> decode_bytewise(std::string_view bytes) {
    KeyDecoder d;
    std::vector<std::string> out;
    for (char c : bytes) {
        // A chunk of one byte also splits characters: 中 takes three feeds, and next(false) has to
        // stay empty after the first two.
        d.feed(std::string_view(&c, 1));
        while (auto ev = d.next(false)) out.push_back(show(*ev));
    }
    while (auto ev = d.next(true)) out.push_back(show(*ev));
    return out;
}

struct Case {
    const char* name;
    // A std::string, so that it can hold a NUL byte. The Ctrl+Space case passes its length for
    // that reason, as a plain literal would end at the NUL and give an empty string.
    std::string bytes;
    std::vector<std::string> events;
};

TEST(KeyDecoder, BytesToKeys) {
    // Literals such as "\x1b" "b" are split because a hex escape swallows every hex digit that
    // follows it. The modifier number in a sequence is one more than the sum of Shift 1, Alt 2 and
    // Ctrl 4, so 1;6D is 1 + 5, Ctrl+Shift+Left. Wheel button 80 is 64 plus the Ctrl bit 16 and is
    // still expected as a bare WheelUp.
    const std::vector<Case> cases = {
        {"letters", "aZ", {"a", "Z"}},
        {"utf8", "中é", {"中", "é"}},
        {"enter is CR", "\r", {"Enter"}},
        {"line feed is Ctrl+J", "\n", {"Ctrl+j"}},
        {"ctrl letters", std::string("\x03\x16\x01", 3), {"Ctrl+c", "Ctrl+v", "Ctrl+a"}},
        {"ctrl space", std::string("\0", 1), {"Ctrl+Space"}},
        {"backspace forms", "\x7f\x08", {"Backspace", "Backspace"}},
        {"tab and back tab", "\t\x1b[Z", {"Tab", "Shift+BackTab"}},
        {"lone esc at the end", "\x1b", {"Esc"}},
        {"alt enter", "\x1b\r", {"Alt+Enter"}},
        {"alt letters", "\x1b" "b" "\x1b" "d" "\x1b" "u" "\x1b" "p", {"Alt+b", "Alt+d", "Alt+u", "Alt+p"}},
        {"alt punctuation", "\x1b." "\x1b<" "\x1b>", {"Alt+.", "Alt+<", "Alt+>"}},
        {"alt space", "\x1b ", {"Alt+Space"}},
        {"alt capital", "\x1b" "B", {"Alt+B"}},
        {"alt utf8", "\x1b中", {"Alt+中"}},
        {"alt control letter", "\x1b\x03", {"Ctrl+Alt+c"}},
        {"alt backspace", "\x1b\x7f", {"Alt+Backspace"}},
        {"alt tab", "\x1b\t", {"Alt+Tab"}},
        {"alt line feed", "\x1b\n", {"Ctrl+Alt+j"}},
        {"alt and a lone bracket", "\x1b[", {"Alt+["}},
        {"alt and a lone O", "\x1bO", {"Alt+O"}},
        {"esc esc", "\x1b\x1b", {"Esc", "Esc"}},
        {"esc esc enter", "\x1b\x1b\r", {"Esc", "Alt+Enter"}},
        {"esc then a sequence", "\x1b\x1b[A", {"Esc", "Up"}},
        {"csi arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {"Up", "Down", "Right", "Left"}},
        {"ss3 arrows", "\x1bOA\x1bOD", {"Up", "Left"}},
        {"arrows with modifiers", "\x1b[1;5C\x1b[1;3A\x1b[1;2B\x1b[1;6D",
         {"Ctrl+Right", "Alt+Up", "Shift+Down", "Ctrl+Shift+Left"}},
        {"home end forms", "\x1b[H\x1b[F\x1bOH\x1bOF\x1b[1~\x1b[4~\x1b[7~\x1b[8~",
         {"Home", "End", "Home", "End", "Home", "End", "Home", "End"}},
        {"page keys", "\x1b[5~\x1b[6~", {"PageUp", "PageDown"}},
        {"insert delete", "\x1b[2~\x1b[3~\x1b[3;5~", {"Insert", "Delete", "Ctrl+Delete"}},
        {"F1 F2 xterm", "\x1bOP\x1bOQ", {"F1", "F2"}},
        {"F1 F2 vt220", "\x1b[11~\x1b[12~", {"F1", "F2"}},
        {"F1 F2 linux console", "\x1b[[A\x1b[[B", {"F1", "F2"}},
        {"F keys with modifiers and high ones", "\x1b[1;2P\x1b[15~\x1b[24~", {"Shift+F1", "F5", "F12"}},
        {"kitty form", "\x1b[13;3u\x1b[99;5u", {"Alt+Enter", "Ctrl+c"}},
        {"bracketed paste", "\x1b[200~one\r\ntwo\x1b[201~x", {"Paste(one\r\ntwo)", "x"}},
        {"empty paste", "\x1b[200~\x1b[201~", {"Paste()"}},
        {"paste keeps escapes inside", "\x1b[200~a\x1b[Ab\x1b[201~", {"Paste(a\x1b[Ab)"}},
        {"focus reports, clicks and releases are dropped",
         "\x1b[I\x1b[O\x1b[<0;3;4M\x1b[<0;3;4m\x1b[<32;5;5M" "a", {"a"}},
        {"the wheel", "\x1b[<64;10;4M\x1b[<65;1;1M\x1b[<80;2;2M\x1b[<64;1;1m", {"WheelUp", "WheelDown", "WheelUp"}},
        {"unknown csi dropped", "\x1b[99X" "b", {"b"}},
        {"invalid utf8", "\xff" "a", {"\xEF\xBF\xBD", "a"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_whole(c.bytes), c.events) << c.name;
        // Catches a decoder that acts on a prefix too early, for example one that gives Alt+[
        // before the A of an arrow key has arrived.
        EXPECT_EQ(decode_bytewise(c.bytes), c.events) << c.name << " (byte by byte)";
    }
}

TEST(KeyDecoder, PausesEndEscapeSequences) {
    KeyDecoder d;
    d.feed("\x1b");
    EXPECT_FALSE(d.next(false).has_value());  // might still become a sequence
    EXPECT_TRUE(d.has_partial());
    auto esc = d.next(true);  // the pause: a lone Esc
    ASSERT_TRUE(esc.has_value());
    EXPECT_EQ(show(*esc), "Esc");
    // The Esc has already been handed out, so these late bytes must be read as plain text and not
    // joined to it as an Up key.
    d.feed("[A");
    std::vector<std::string> rest;
    while (auto ev = d.next(false)) rest.push_back(show(*ev));
    EXPECT_EQ(rest, (std::vector<std::string>{"[", "A"}));

    // A half sequence when the pause comes: Alt and the bracket.
    KeyDecoder h;
    h.feed("\x1b[");
    EXPECT_FALSE(h.next(false).has_value());
    EXPECT_EQ(show(*h.next(true)), "Alt+[");
    // The flush consumed both bytes, so nothing is left for a second one.
    EXPECT_FALSE(h.next(true).has_value());

    // An Esc and a letter close behind it: Alt+letter, never the Esc key.
    KeyDecoder a;
    a.feed("\x1b");
    EXPECT_FALSE(a.next(false).has_value());
    a.feed("d");
    EXPECT_EQ(show(*a.next(false)), "Alt+d");

    // A paste waits for its end however long the pause.
    KeyDecoder p;
    // The tail is the start of the end mark ESC [ 201 ~. It has to be held back, neither flushed
    // as a key nor added to the text, until the next feed completes the mark.
    p.feed("\x1b[200~abc\x1b[20");
    EXPECT_FALSE(p.next(true).has_value());
    EXPECT_TRUE(p.in_paste());
    p.feed("1~");
    EXPECT_EQ(show(*p.next(false)), "Paste(abc)");
}

}  // namespace
}  // namespace tovik::termkit
