#pragma once
// The stand-in's own NTLMv1 computation, written apart from the product's so
// that each checks the other (and both are checked against a published vector).
#include <cstdint>
#include <string>

namespace corestandin {

// NTOWFv1: MD4 of the password as UTF-16LE (bytes zero-extended).
bool ntowf_v1(const std::string &password, uint8_t out[16]);
// DESL(NTOWFv1(password), challenge): the 24-byte NT response.
bool nt_response_v1(const std::string &password, const uint8_t challenge[8], uint8_t out[24]);

} // namespace corestandin
