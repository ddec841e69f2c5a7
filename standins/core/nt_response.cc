/*
 * Computes the NTLMv1 response to an 8-byte challenge: ntowf_v1 hashes the password with MD4, and
 * nt_response_v1 cuts the zero-padded hash into three 7-byte DES keys, which expand_key widens,
 * and encrypts the challenge under each.
 */
#include "nt_response.h"

#include <cstring>
#include <tomcrypt.h>
#include <vector>

namespace corestandin {

namespace {

// 56 key bits to a DES key: bit i of the 7 bytes goes to bit 7-(i%7) of byte i/7.
void expand_key(const uint8_t *k7, uint8_t k8[8]) {
    for (int i = 0; i < 8; i++) {
        unsigned v = 0;
        for (int b = 0; b < 7; b++) {
            int bit = i * 7 + b;
            if (k7[bit / 8] & (0x80 >> (bit % 8)))
                v |= 0x80u >> b;
        }
        // The low bit makes the parity odd: v = 0x80 has one set bit and stays, v = 0 becomes 1.
        unsigned ones = 0;
        for (int b = 1; b < 8; b++)
            ones += (v >> b) & 1;
        k8[i] = static_cast<uint8_t>(v | ((ones % 2) ? 0 : 1));
    }
}

} // namespace

bool ntowf_v1(const std::string &password, uint8_t out[16]) {
    register_hash(&md4_desc);
    int h = find_hash("md4");
    if (h < 0)
        return false;
    // The spare byte keeps the buffer non-empty for an empty password.
    std::vector<uint8_t> wide(password.size() * 2 + 1, 0);
    for (size_t i = 0; i < password.size(); i++)
        wide[2 * i] = static_cast<uint8_t>(password[i]);
    unsigned long len = 16;
    return hash_memory(h, wide.data(), password.size() * 2, out, &len) == CRYPT_OK && len == 16;
}

bool nt_response_v1(const std::string &password, const uint8_t challenge[8], uint8_t out[24]) {
    // 21 bytes are three keys of 7; the last five stay zero after the 16-byte hash.
    uint8_t key[21] = {};
    if (!ntowf_v1(password, key))
        return false;
    register_cipher(&des_desc);
    int c = find_cipher("des");
    if (c < 0)
        return false;
    for (int i = 0; i < 3; i++) {
        uint8_t k8[8];
        expand_key(key + 7 * i, k8);
        symmetric_key sk;
        if (des_desc.setup(k8, 8, 0, &sk) != CRYPT_OK)
            return false;
        int err = des_desc.ecb_encrypt(challenge, out + 8 * i, &sk);
        des_desc.done(&sk);
        if (err != CRYPT_OK)
            return false;
    }
    return true;
}

} // namespace corestandin
