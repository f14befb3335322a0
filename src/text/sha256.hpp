#pragma once
// SHA-256 in lower-case hexadecimal, whole or fed piece by piece.
#include <memory>
#include <string>
#include <string_view>

namespace agent::text {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest in lower-case hexadecimal; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string sha256_hex(std::string_view bytes);

// Two lower-case hexadecimal digits per byte.
std::string lower_hex(std::string_view bytes);

}  // namespace agent::text
