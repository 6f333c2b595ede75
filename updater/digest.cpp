/*
 * Computes BLAKE2b digests with libsodium and converts digests to and from hexadecimal text.
 * Blake2b wraps the library's running state: construction starts it, Update adds bytes in order
 * and Final closes it, and the string and file helpers follow that sequence. Files are read in
 * chunks, so memory use does not grow with their size. The templates are instantiated at 32 and 64
 * bytes, and another size needs its own instantiation here.
 */
#include "updater/digest.h"

#include <sodium.h>

#include <memory>

#include "host/file.h"

namespace updater {
namespace {

static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64,
              "Blake2b::state_ holds a crypto_generichash_state");

// sodium_init picks the fastest implementation for this processor; it may be
// called any number of times from any thread.
void InitialiseOnce() {
  // The local static runs sodium_init once, even when several threads build their first hash
  // together.
  static const bool initialised = sodium_init() >= 0;
  (void)initialised;
}

template <std::size_t kBytes>
std::optional<std::array<unsigned char, kBytes>> HashFile(const host::InputFile& file) {
  Blake2b<kBytes> hash;
  constexpr std::size_t kChunk = 1 << 18;
  auto buffer = std::make_unique<unsigned char[]>(kChunk);
  // Reads may come back short: the offset moves by what was got, and a zero-byte read ends the
  // loop. An empty file therefore yields the digest of no bytes, while a read error yields none.
  for (std::uint64_t offset = 0;;) {
    const std::int64_t got = file.ReadAt(offset, buffer.get(), kChunk);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    hash.Update(buffer.get(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return hash.Final();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

template <std::size_t kBytes>
Blake2b<kBytes>::Blake2b() {
  InitialiseOnce();
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, kBytes);
}

template <std::size_t kBytes>
void Blake2b<kBytes>::Update(const void* data, std::size_t size) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                            static_cast<const unsigned char*>(data), size);
}

// Ends the state: libsodium takes no more input after this, so each digest needs a new object.
template <std::size_t kBytes>
std::array<unsigned char, kBytes> Blake2b<kBytes>::Final() {
  std::array<unsigned char, kBytes> digest{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), digest.data(),
                           kBytes);
  return digest;
}

template class Blake2b<32>;
template class Blake2b<64>;

Digest256 Blake2b256(std::string_view bytes) {
  Blake2b<32> hash;
  hash.Update(bytes.data(), bytes.size());
  return hash.Final();
}

std::optional<Digest256> HashFile256(const host::InputFile& file) { return HashFile<32>(file); }
std::optional<Digest512> HashFile512(const host::InputFile& file) { return HashFile<64>(file); }

template <std::size_t kBytes>
std::string HexOf(const std::array<unsigned char, kBytes>& digest) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * kBytes);
  for (unsigned char byte : digest) {
    // High half first: byte 0xa7 gives 'a' from 10, then '7'.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

template <std::size_t kBytes>
std::optional<std::array<unsigned char, kBytes>> DigestFromHex(std::string_view text) {
  // This length test keeps the index 2 * i + 1 below inside the text.
  if (text.size() != 2 * kBytes) return std::nullopt;
  std::array<unsigned char, kBytes> digest{};
  for (std::size_t i = 0; i < kBytes; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    // Upper-case digits come back as -1 and are refused; "3f" gives 3 * 16 + 15 = 63.
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return digest;
}

template std::string HexOf(const Digest256&);
template std::string HexOf(const Digest512&);
template std::optional<Digest256> DigestFromHex<32>(std::string_view);
template std::optional<Digest512> DigestFromHex<64>(std::string_view);

}  // namespace updater
