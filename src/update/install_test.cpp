/*
 * Checks the pure and in-memory parts of the update installation: progress arithmetic, write
 * throttling, gzip unpacking, the digest and the one-download-at-a-time flag. Packages are
 * compressed here with zlib, so the unpacker gets real streams that can then be cut, altered,
 * joined or made huge. Nothing is downloaded or installed. The guard test works on process-wide
 * state and must leave it clear.
 */
#include "update/install.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>

namespace tovik::update {
namespace {

using namespace std::chrono_literals;

// Compresses in one deflate call: deflateBound reserves room for the whole result, so Z_FINISH
// needs no loop. Window bits 15 + 16 ask zlib for a gzip header and trailer instead of zlib ones.
std::string gzip(std::string_view data) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // Cuts the buffer from its reserved bound to the bytes produced; leftover zeros would
    // otherwise follow the gzip trailer.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// `n` zero bytes and then `tail`, compressed piece by piece (the input is
// never held whole).
std::string gzip_zeros(std::uint64_t n, std::string_view tail) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buf[1 << 16];
    auto feed = [&](std::string_view in, int flush) {
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        zs.avail_in = static_cast<uInt>(in.size());
        // A full output buffer may mean that deflate still holds output, so it is called again
        // until it leaves room in buf.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
    };
    // For kPackageLimit this makes 200 steps of 1 MiB; a remainder would go in as a shorter last
    // step.
    for (std::uint64_t left = n; left > 0;) {
        const std::uint64_t step = std::min<std::uint64_t>(left, zeros.size());
        feed(std::string_view(zeros).substr(0, step), Z_NO_FLUSH);
        left -= step;
    }
    // Runs even for an empty tail, because Z_FINISH is what writes the last block and the gzip
    // trailer.
    feed(tail, Z_FINISH);
    deflateEnd(&zs);
    return out;
}

TEST(UpdateProgressPercent, TruncatedShareOfTheDeclaredLength) {
    struct Case {
        std::uint64_t received, declared;
        std::uint32_t percent;
    } cases[] = {
        {0, 0, 0},
        {5000, 0, 0},  // no declared length
        {1048576, 3145728, 33},
        {3145728, 3145728, 100},
        {1, 3, 33},
        {2, 3, 66},
        {999, 1000, 99},
        {209715200, 209715200, 100},
        {10, 1, 1000},  // more than declared: not cut at 100
        {~0ull, 1, 4294967295u},  // clamped
    };
    for (const auto& c : cases) EXPECT_EQ(progress_percent(c.received, c.declared), c.percent) << c.received << "/" << c.declared;
}

TEST(UpdateProgressThrottle, EveryTwoHundredMillisecondsAndAtTheDeclaredLength) {
    // One hour past the clock's epoch, so that t0 - 1s below is still a time after it.
    const auto t0 = ProgressThrottle::Clock::time_point{} + 1h;
    ProgressThrottle t(t0);
    EXPECT_FALSE(t.due(100, 1000, t0 + 50ms));
    EXPECT_FALSE(t.due(200, 1000, t0 + 200ms));  // not more than 200 ms yet
    EXPECT_TRUE(t.due(300, 1000, t0 + 201ms));
    EXPECT_FALSE(t.due(400, 1000, t0 + 300ms));  // counted from the last write
    EXPECT_TRUE(t.due(1000, 1000, t0 + 301ms));  // the declared length, however soon
    // Past the declared length the count no longer triggers a write by itself: 1100 is not 1000,
    // and 1 ms has gone by since the last one.
    EXPECT_FALSE(t.due(1100, 1000, t0 + 302ms));
    EXPECT_FALSE(t.due(1200, 1000, t0 - 1s));    // a clock going back counts as no time
    EXPECT_TRUE(t.due(1300, 1000, t0 + 600ms));
    ProgressThrottle none(t0);
    EXPECT_FALSE(none.due(10, 0, t0 + 100ms));  // without a declared length: time only
    EXPECT_TRUE(none.due(20, 0, t0 + 250ms));
}

TEST(UpdateUnpack, GzipMembersLimitsAndDamage) {
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the \x7f escape.
    const std::string exe = "\x7f" "ELF and the rest of a program";
    EXPECT_EQ(unpack_package(gzip(exe)).value(), exe);
    // A gzip file may hold several members one after the other.
    EXPECT_EQ(unpack_package(gzip("ab") + gzip("cd")).value(), "abcd");

    std::string truncated = gzip(std::string(100000, 'x'));
    // Half the stream keeps a valid header but ends before the trailer, so the input runs out
    // while more is expected.
    truncated.resize(truncated.size() / 2);
    EXPECT_EQ(unpack_package(truncated).error(), "解压失败: gzip 数据不完整");
    EXPECT_EQ(unpack_package("").error(), "解压失败: gzip 数据不完整");
    // Here and for the damaged CRC just the prefix is compared; rfind with position 0 matches at
    // the start or not at all.
    EXPECT_EQ(unpack_package("plain bytes, no gzip header").error().rfind("解压失败: ", 0), 0u);
    std::string flipped = gzip(std::string(1000, 'y'));
    // The trailer is 8 bytes, a 4-byte CRC and then a 4-byte length, so the sixth byte from the
    // end lies in the CRC.
    flipped[flipped.size() - 6] ^= 0x55;  // the CRC no longer matches
    EXPECT_EQ(unpack_package(flipped).error().rfind("解压失败: ", 0), 0u);

    // Exactly the limit is accepted, one byte more is not.
    EXPECT_EQ(unpack_package(gzip_zeros(kPackageLimit, "")).value().size(), kPackageLimit);
    // The "!" is byte 209,715,201, the last one kUnpackReadCap lets through, which is how an
    // oversized package is told from one of exactly the limit.
    EXPECT_EQ(unpack_package(gzip_zeros(kPackageLimit, "!")).error(), "解压数据超过 200MB 大小限制，可能是损坏的更新包");
}

TEST(UpdateDigest, LowercaseHexOfTheBytes) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UpdateInProgress, OneHolderAtATimeAndReleasedWhenDropped) {
    ASSERT_FALSE(update_in_progress());
    {
        auto first = InProgressGuard::try_acquire();
        ASSERT_TRUE(first);
        EXPECT_TRUE(update_in_progress());
        // The refused attempt yields an empty optional, so no guard is destroyed here and the
        // first holder keeps the flag.
        EXPECT_FALSE(InProgressGuard::try_acquire());
        InProgressGuard moved = std::move(*first);
        first.reset();  // the moved-from guard releases nothing
        EXPECT_TRUE(update_in_progress());
    }
    EXPECT_FALSE(update_in_progress());
    // The temporary guard dies at the end of this statement, which clears the flag again for
    // whatever runs next.
    EXPECT_TRUE(InProgressGuard::try_acquire());
}

}  // namespace
}  // namespace tovik::update
