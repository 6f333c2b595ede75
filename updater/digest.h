// BLAKE2b digests (libsodium's generic hash) of bytes and of open files, and
// their spelling in lower-case hexadecimal. The update archive's signature
// covers its BLAKE2b-512 digest; the file list beside it names each entry's
// content by its BLAKE2b-256 digest (BLAKE2b with a 32-byte output, not a
// cut 512-bit one).
//
// Everything here is safe on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace host {
class InputFile;
}

namespace updater {

using Digest256 = std::array<unsigned char, 32>;
using Digest512 = std::array<unsigned char, 64>;

// A digest fed piece by piece.
template <std::size_t kBytes>
class Blake2b {
 public:
  Blake2b();
  void Update(const void* data, std::size_t size);
  std::array<unsigned char, kBytes> Final();

 private:
  // libsodium's crypto_generichash_state, kept opaque here.
  alignas(64) unsigned char state_[384];
};

Digest256 Blake2b256(std::string_view bytes);

// The digest of an open file's bytes from its start to its end; none when
// it cannot be read.
std::optional<Digest256> HashFile256(const host::InputFile& file);
std::optional<Digest512> HashFile512(const host::InputFile& file);

template <std::size_t kBytes>
std::string HexOf(const std::array<unsigned char, kBytes>& digest);

// Exactly 2 * kBytes lower-case hexadecimal digits; none for anything else.
template <std::size_t kBytes>
std::optional<std::array<unsigned char, kBytes>> DigestFromHex(std::string_view text);

}  // namespace updater
