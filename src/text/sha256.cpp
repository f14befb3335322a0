/*
 * Computes SHA-256 through OpenSSL's EVP digest calls. The EVP context sits in a Context that
 * frees it on destruction. Bytes go in through update any number of times, and hex_digest
 * finalizes once and hexes the result with lower_hex.
 */
#include "text/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace agent::text {

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // Both the allocation and the initialization are checked, so a constructed object holds a ready
  // digest context.
  if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()); }

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finalizing spends the context; length receives the 32-byte digest size.
  EVP_DigestFinal_ex(context_->md, digest, &length);
  return lower_hex({reinterpret_cast<const char*>(digest), length});
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // High nibble first: the byte 0xAB becomes "ab".
    hex += DIGITS[byte >> 4];
    hex += DIGITS[byte & 0xf];
  }
  return hex;
}

}  // namespace agent::text
