// The release signature's check with the platform's own ECDSA (under Wine,
// through GnuTLS). The vectors were made once with the openssl command line;
// only public keys and a signature are kept here, the private halves were
// thrown away. A provider that will not open fails these tests: a build that
// cannot check signatures refuses every update, which must never pass
// unnoticed.
#include "api/win/bcryptProcs.h"

#include "api/win/bcrypt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/ProcSwap.h"

namespace tessel {
namespace {

template <std::size_t N> std::array<std::uint8_t, N> fromHex(std::string_view hex) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] =
            static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    }
    return out;
}

const std::string kMessage = "velkora-release-signature 1\nversion 5 1.0.2\nrelease 3\n";
const auto kKey = fromHex<64>("4d8afdb9cea433d56e02ca9ee00c56d76a78e21249d2a690cc7ca88dfc16ff84"
                              "b2399dab9d9757776e867e292fd49e6ea6363f2bc492069b8c6739590309ee38");
const auto kSignature =
    fromHex<64>("516895cbf2a1fd0e442d493c520fc5bfdba900ee4891308227a50c274b2ddcfe"
                "53afcfd487b5a8907d893035e965ce2af50f826f04fc0264326c01d11e4b0d73");
// A public key of secp256k1, another curve with coordinates of the same size.
const auto kOtherCurveKey =
    fromHex<64>("1732e145540d3ca2a4deaadcf121e3a72e612264af144e51c945c24848abad33"
                "d81d4ef6096702827d5ec37a45b26ed2dad94373ff2dfdb9705657f85abe5795");

bool accepted(const std::array<std::uint8_t, 64>& key, std::string_view message,
              const std::array<std::uint8_t, 64>& signature) {
    const auto verified = VerifyECDSAP256(key, message.data(), message.size(), signature);
    return !verified.Err && verified.Value;
}

TEST(ECDSAP256, AGoodSignatureVerifies) {
    const auto verified = VerifyECDSAP256(kKey, kMessage.data(), kMessage.size(), kSignature);
    ASSERT_FALSE(verified.Err) << verified.Err.Message();
    EXPECT_TRUE(verified.Value);
}

// One changed bit anywhere is refused: a bit of the message, of the signature
// (r and s) and of the key (X and Y), at both ends of each.
TEST(ECDSAP256, OneChangedBitIsRefused) {
    for (std::size_t bit : {std::size_t{0}, kMessage.size() * 8 / 2, kMessage.size() * 8 - 1}) {
        std::string message = kMessage;
        message[bit / 8] = static_cast<char>(message[bit / 8] ^ (1 << (bit % 8)));
        EXPECT_FALSE(accepted(kKey, message, kSignature)) << "message bit " << bit;
    }
    for (std::size_t bit : {0, 255, 256, 511}) {
        auto signature = kSignature;
        signature[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(accepted(kKey, kMessage, signature)) << "signature bit " << bit;
        auto key = kKey;
        key[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
        EXPECT_FALSE(accepted(key, kMessage, kSignature)) << "key bit " << bit;
    }
    EXPECT_FALSE(accepted(kKey, kMessage + "\n", kSignature)) << "one byte more";
    EXPECT_FALSE(accepted(kKey, kMessage, std::array<std::uint8_t, 64>{})) << "r = s = 0";
}

TEST(ECDSAP256, AKeyOfAnotherCurveIsRefused) {
    EXPECT_FALSE(accepted(kOtherCurveKey, kMessage, kSignature));
}

// What a Wine without GnuTLS answers: no ECDSA provider (SHA-256 still works).
decltype(&::BCryptOpenAlgorithmProvider) gRealOpen = nullptr;
NTSTATUS WINAPI openWithoutECDSA(BCRYPT_ALG_HANDLE* handle, LPCWSTR algorithm, LPCWSTR impl,
                                 ULONG flags) {
    if (std::wstring_view(algorithm) == BCRYPT_ECDSA_P256_ALGORITHM) {
        return static_cast<NTSTATUS>(0xC0000225); // STATUS_NOT_FOUND
    }
    return gRealOpen(handle, algorithm, impl, flags);
}

TEST(ECDSAP256, AProviderThatWillNotOpenIsAnErrorNotARefusal) {
    gRealOpen = bcrypt::Procs().BCryptOpenAlgorithmProvider;
    ProcSwap swap(bcrypt::Procs().BCryptOpenAlgorithmProvider, &openWithoutECDSA);
    const auto verified = VerifyECDSAP256(kKey, kMessage.data(), kMessage.size(), kSignature);
    ASSERT_TRUE(verified.Err);
    EXPECT_THAT(verified.Err.Message(),
                testing::HasSubstr("ECDSA P-256 provider cannot be opened"));
    EXPECT_FALSE(verified.Value);
}

TEST(SHA256, DigestOfKnownTexts) {
    const auto digestOf = [](std::string_view text) {
        SHA256Hash hash;
        EXPECT_TRUE(hash.Valid());
        EXPECT_TRUE(hash.Update(text.data(), text.size()));
        return hash.Finish();
    };
    EXPECT_EQ(digestOf("abc"),
              (fromHex<32>("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")));
    EXPECT_EQ(digestOf(""),
              (fromHex<32>("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")));
}

} // namespace
} // namespace tessel
