/*
 * Hashes the whole text in one EVP_Digest call; md's 32 bytes are exactly SHA-256's output size.
 */
#include "platform/digest.h"

#include <openssl/evp.h>

namespace tovik::platform {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> md{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
    return md;
}

}  // namespace tovik::platform
