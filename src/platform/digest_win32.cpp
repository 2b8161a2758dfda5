/*
 * Hashes through a CNG provider and a hash object made from it, which is destroyed before the
 * provider is closed. Empty input skips the feeding loop and goes straight to the finish, which
 * gives the digest of no bytes.
 */
#include "platform/digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace tovik::platform {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> md{};
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return md;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) {
        // Fed in pieces: one call takes at most 4 GiB.
        std::string_view rest = bytes;
        bool ok = true;
        while (ok && !rest.empty()) {
            // At most 1 GiB a turn, so the cast to the 32-bit ULONG loses nothing: 2.5 GiB goes in
            // as 1, 1 and 0.5.
            const ULONG n = static_cast<ULONG>(std::min<std::size_t>(rest.size(), 1u << 30));
            ok = BCRYPT_SUCCESS(::BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(rest.data())), n, 0));
            rest.remove_prefix(n);
        }
        if (ok) ::BCryptFinishHash(hash, md.data(), static_cast<ULONG>(md.size()), 0);
        ::BCryptDestroyHash(hash);
    }
    ::BCryptCloseAlgorithmProvider(alg, 0);
    return md;
}

}  // namespace tovik::platform
