// The stand-in's NTLMv1 check against the published NTLMv1 example.
#include "nt_response.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Writes two lower-case digits a byte, high nibble first, so 0xa4 becomes "a4"; the expected
// strings must be lower case to match.
std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

TEST(StandinNtlm, PublishedVector) {
    uint8_t owf[16];
    // The ASSERT lines end the test on failure, before an unfilled buffer is printed.
    ASSERT_TRUE(corestandin::ntowf_v1("Password", owf));
    EXPECT_EQ(hex(owf, 16), "a4f49c406510bdcab6824ee7c30fd852");
    const uint8_t challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    uint8_t r[24];
    ASSERT_TRUE(corestandin::nt_response_v1("Password", challenge, r));
    EXPECT_EQ(hex(r, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

} // namespace
