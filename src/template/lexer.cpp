/*
 * Cuts a template source into one flat list of tokens, with a line number on each and an `Eof` at
 * the end. `run` alternates between plain text up to the next tag opener and the tag itself, which
 * is skipped as a comment, copied as raw text, or split into names, numbers, strings and
 * operators. Position and line count move together, through `advance_to`. Whitespace control works
 * in two directions: a left mark trims the text token already written, a right mark sets a flag
 * that the next text consumes.
 */
#include "template/lexer.h"

#include <cctype>
#include <utility>

#include "template/common.h"

namespace tovik::web::templating {

// Wording for error messages, as in `unexpected "}}" in expression`. Numbers are shown as written
// in the source.
std::string describe(const Token& t) {
    switch (t.type) {
        case Tok::Text: return "text";
        case Tok::VarBegin: return "\"{{\"";
        case Tok::VarEnd: return "\"}}\"";
        case Tok::BlockBegin: return "\"{%\"";
        case Tok::BlockEnd: return "\"%}\"";
        case Tok::Name: return in_quotes(t.text);
        case Tok::String: return "string " + in_quotes(t.text);
        case Tok::Int:
        case Tok::Float: return "number " + t.text;
        case Tok::Op: return in_quotes(t.text);
        case Tok::Eof: return "end of template";
    }
    return "token";
}

namespace {

// Good for a single run, because `run` moves the token list out. It keeps a view of the source and
// a reference to the name, so both must outlive it.
class Lexer {
public:
    Lexer(std::string_view src, const std::string& name) : s_(src), name_(name) {}

    std::vector<Token> run() {
        while (pos_ < s_.size()) {
            size_t p = find_tag_start(pos_);
            emit_text(p);
            if (p == std::string_view::npos) break;
            lex_tag(p);
        }
        out_.push_back({Tok::Eof, "", line_});
        return std::move(out_);
    }

private:
    std::string_view s_;
    const std::string& name_;
    size_t pos_ = 0;
    // The line of `pos_`, counted from 1. Change both only through `advance_to`, or error lines
    // drift.
    int line_ = 1;
    bool lstrip_next_ = false;
    std::vector<Token> out_;

    [[noreturn]] void fail(int line, const std::string& msg) {
        fail_at(name_, line, "syntax error: " + msg);
    }

    // Gives a zero byte past the end, so look-ahead needs no bounds checks; that byte matches none
    // of the characters it is compared with.
    char at(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

    void advance_to(size_t p) {
        for (size_t i = pos_; i < p; ++i)
            if (s_[i] == '\n') ++line_;
        pos_ = p;
    }

    size_t find_tag_start(size_t from) const {
        for (size_t p = s_.find('{', from); p != std::string_view::npos; p = s_.find('{', p + 1)) {
            char c = at(p + 1);
            if (c == '{' || c == '%' || c == '#') return p;
        }
        return std::string_view::npos;
    }

    // Text from the current position up to `end` (npos: to the end).
    void emit_text(size_t end) {
        if (end == std::string_view::npos) end = s_.size();
        std::string text(s_.substr(pos_, end - pos_));
        // Read before advancing, so the token carries the line where its text starts.
        int line = line_;
        advance_to(end);
        if (lstrip_next_) lstrip(text);
        // Cleared even when the text is empty, so in `{{ x -}}{{ y }}  z` the mark after x does
        // not reach the spaces before z.
        lstrip_next_ = false;
        if (!text.empty()) out_.push_back({Tok::Text, std::move(text), line});
    }

    void strip_previous_text() {
        if (out_.empty() || out_.back().type != Tok::Text) return;
        rstrip(out_.back().text);
        if (out_.back().text.empty()) out_.pop_back();
    }

    size_t skip_spaces(size_t i) const {
        while (i < s_.size() && is_space(s_[i])) ++i;
        return i;
    }

    // `{%[-+] word [-]%}` at `p`: position after the tag, or npos.
    size_t match_simple_block(size_t p, std::string_view word, bool& strip_before, bool& strip_after) const {
        if (at(p) != '{' || at(p + 1) != '%') return std::string_view::npos;
        size_t i = p + 2;
        // The two flags may be written even when the match fails further down, so callers use them
        // only after a result other than npos.
        strip_before = at(i) == '-';
        if (at(i) == '-' || at(i) == '+') ++i;
        i = skip_spaces(i);
        if (s_.substr(i, word.size()) != word) return std::string_view::npos;
        i = skip_spaces(i + word.size());
        strip_after = at(i) == '-';
        if (strip_after) ++i;
        if (at(i) != '%' || at(i + 1) != '}') return std::string_view::npos;
        return i + 2;
    }

    void lex_tag(size_t p) {
        advance_to(p);
        const int tag_line = line_;
        const char kind = s_[p + 1];
        size_t q = p + 2;
        bool strip_before = false;
        // The mark must directly follow the opener, so `{{-x}}` trims the text before it and does
        // not negate x.
        if (at(q) == '-') {
            strip_before = true;
            ++q;
        } else if (at(q) == '+') {
            ++q;
        }

        if (kind == '#') {
            size_t end = s_.find("#}", q);
            if (end == std::string_view::npos) fail(tag_line, "comment is not closed (missing \"#}\")");
            if (strip_before) strip_previous_text();
            // `end > q` keeps one dash from counting twice: in `{#-#}` it belongs to the opener
            // only.
            bool strip_after = end > q && s_[end - 1] == '-';
            advance_to(end + 2);
            lstrip_next_ = strip_after;
            return;
        }

        if (kind == '%') {
            bool raw_sb = false, raw_sa = false;
            // Raw blocks are taken out before a `BlockBegin` is written, because their content
            // must not be split into tokens.
            size_t content = match_simple_block(p, "raw", raw_sb, raw_sa);
            if (content != std::string_view::npos) {
                lex_raw(tag_line, content, raw_sb, raw_sa);
                return;
            }
        }

        // Has to precede the push below, as it looks at the last token.
        if (strip_before) strip_previous_text();
        out_.push_back({kind == '{' ? Tok::VarBegin : Tok::BlockBegin, "", tag_line});
        advance_to(q);
        lex_inside(kind == '{' ? '}' : '%', tag_line);
    }

    void lex_raw(int tag_line, size_t content, bool strip_before, bool strip_after) {
        if (strip_before) strip_previous_text();
        for (size_t r = s_.find("{%", content); r != std::string_view::npos; r = s_.find("{%", r + 1)) {
            bool end_sb = false, end_sa = false;
            size_t after = match_simple_block(r, "endraw", end_sb, end_sa);
            if (after == std::string_view::npos) continue;
            std::string text(s_.substr(content, r - content));
            // Trimmed here directly, since raw text does not pass through `emit_text`; the right
            // mark of `endraw` still goes on through the flag.
            if (strip_after) lstrip(text);
            if (end_sb) rstrip(text);
            advance_to(content);
            int line = line_;
            advance_to(after);
            if (!text.empty()) out_.push_back({Tok::Text, std::move(text), line});
            lstrip_next_ = end_sa;
            return;
        }
        fail(tag_line, "\"raw\" block is never closed (missing \"endraw\")");
    }

    void lex_inside(char closing, int tag_line) {
        int depth = 0;  // open brackets: a "}}" inside a map literal is no tag end
        for (;;) {
            advance_to(skip_spaces(pos_));
            if (pos_ >= s_.size())
                fail(tag_line, closing == '}' ? "tag is not closed (missing \"}}\")"
                                              : "tag is not closed (missing \"%}\")");
            const char c = s_[pos_];
            const int line = line_;
            // In `{{ {'a': {'b': 1}}['a'] }}` the first `}}` is met at depth 2 and yields two
            // operators.
            if (depth == 0) {
                bool dash = (c == '-' || (c == '+' && closing == '%'));
                // `-` ends the tag only if the closer follows at once; in `x - 1` it goes on as an
                // operator.
                size_t e = dash ? pos_ + 1 : pos_;
                if (at(e) == closing && at(e + 1) == '}') {
                    out_.push_back({closing == '}' ? Tok::VarEnd : Tok::BlockEnd, "", line});
                    advance_to(e + 2);
                    lstrip_next_ = c == '-';
                    return;
                }
            }
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                size_t e = pos_;
                while (e < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[e])) || s_[e] == '_')) ++e;
                out_.push_back({Tok::Name, std::string(s_.substr(pos_, e - pos_)), line});
                advance_to(e);
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                lex_number(line);
            } else if (c == '"' || c == '\'') {
                lex_string(line);
            } else {
                // Tried before single characters, so `//` is not read as two divisions. A lone `!`
                // is in neither set and is an error.
                static constexpr std::string_view two[] = {"==", "!=", "<=", ">=", "//", "**"};
                std::string_view op;
                for (auto t : two)
                    if (s_.substr(pos_, 2) == t) op = t;
                if (op.empty()) {
                    if (std::string_view("+-*/%~|.,:()[]{}=<>").find(c) == std::string_view::npos) {
                        std::string shown(1, c);
                        // A single byte of a UTF-8 sequence would break the message, so it is
                        // named instead of shown.
                        if (static_cast<unsigned char>(c) >= 0x80) shown = "non-ASCII character";
                        fail(line, "unexpected character " + in_quotes(shown) + " in tag");
                    }
                    op = s_.substr(pos_, 1);
                }
                if (op == "(" || op == "[" || op == "{") ++depth;
                // Stays at 0 for a stray closing bracket, so the end of the tag is still found.
                if ((op == ")" || op == "]" || op == "}") && depth > 0) --depth;
                out_.push_back({Tok::Op, std::string(op), line});
                advance_to(pos_ + op.size());
            }
        }
    }

    void lex_number(int line) {
        size_t e = pos_;
        auto digits = [&] {
            while (e < s_.size() && std::isdigit(static_cast<unsigned char>(s_[e]))) ++e;
        };
        digits();
        bool is_float = false;
        // The dot needs a digit behind it, so `1.x` gives the integer 1, a dot and a name.
        if (at(e) == '.' && std::isdigit(static_cast<unsigned char>(at(e + 1)))) {
            is_float = true;
            ++e;
            digits();
        }
        if (at(e) == 'e' || at(e) == 'E') {
            size_t x = e + 1;
            if (at(x) == '+' || at(x) == '-') ++x;
            // Without a digit the `e` is left alone: `2e` is the integer 2 followed by a name.
            if (std::isdigit(static_cast<unsigned char>(at(x)))) {
                is_float = true;
                e = x;
                digits();
            }
        }
        out_.push_back({is_float ? Tok::Float : Tok::Int, std::string(s_.substr(pos_, e - pos_)), line});
        advance_to(e);
    }

    void lex_string(int line) {
        const char q = s_[pos_];
        std::string value;
        size_t i = pos_ + 1;
        for (;;) {
            if (i >= s_.size()) fail(line, "string is not closed");
            char c = s_[i];
            if (c == q) break;
            if (c == '\\' && i + 1 < s_.size()) {
                char n = s_[i + 1];
                switch (n) {
                    case 'n': value += '\n'; break;
                    case 't': value += '\t'; break;
                    case 'r': value += '\r'; break;
                    case '\\': value += '\\'; break;
                    case '\'': value += '\''; break;
                    case '"': value += '"'; break;
                    // An unknown escape keeps its backslash: `\d` stays two characters.
                    default: value += '\\'; value += n; break;
                }
                i += 2;
                continue;
            }
            value += c;
            ++i;
        }
        out_.push_back({Tok::String, std::move(value), line});
        // Passes over the closing quote and counts line breaks inside the string.
        advance_to(i + 1);
    }
};

}  // namespace

// Tokens own their text, so `source` is needed only during the call.
std::vector<Token> lex(std::string_view source, const std::string& name) {
    return Lexer(source, name).run();
}

}  // namespace tovik::web::templating
