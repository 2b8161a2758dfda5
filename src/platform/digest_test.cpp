#include "platform/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace tovik::platform {
namespace {

std::string hex(const std::array<std::uint8_t, 32>& md) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (auto b : md) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

TEST(Digest, Sha256OfKnownTexts) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the last block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        // 55 and 64 bytes: the longest text with a one-block tail, and a whole block.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(sha256(c.in)), c.want) << c.in.size();
}

}  // namespace
}  // namespace tovik::platform
