// Writes the terminal toolkit's table of character widths, from the
// Unicode tables of the build machine's libutf8proc: the ranges of code
// points that take no column or two columns (all others take one), in
// order, as C++ initializers. Run by the build (cmake/width_table.cmake)
// with the build machine's compiler, for every target system alike.
#include <utf8proc.h>

#include <cstdio>

namespace {

int width_of(utf8proc_int32_t c) {
    if (c < 32 || (c >= 127 && c <= 159)) return 0;
    if (c < 127) return 1;
    const int w = utf8proc_charwidth(c);
    return w < 0 ? 0 : w;
}

}  // namespace

int main() {
    std::printf("// Generated from libutf8proc %s by cmake/width_table_gen.cpp.\n", utf8proc_version());
    std::printf("// {first, last, columns} for every run of code points not one column wide.\n");
    constexpr utf8proc_int32_t kLast = 0x10FFFF;
    utf8proc_int32_t start = 0;
    int width = width_of(0);
    for (utf8proc_int32_t c = 1; c <= kLast + 1; ++c) {
        const int w = c <= kLast ? width_of(c) : -1;
        if (w == width) continue;
        if (width != 1) std::printf("{0x%X, 0x%X, %d},\n", static_cast<unsigned>(start), static_cast<unsigned>(c - 1), width);
        start = c;
        width = w;
    }
    return 0;
}
