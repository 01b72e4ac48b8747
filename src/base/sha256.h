// SHA-256 digests as lower-case hexadecimal, fed at once or piece by piece (a file streamed from the
// network is hashed while it is written). One Sha256 per digest; not shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zuvo {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything fed so far, 64 hexadecimal characters. Call once.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of `data` in one step.
std::string sha256_hex(std::string_view data);

}  // namespace zuvo
