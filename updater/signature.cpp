/*
 * Checks minisign signatures with libsodium, in two stages. CheckSignatureText parses the keys and
 * the signature text, picks the key and verifies the global signature without needing the archive;
 * VerifyTrustedComment stops there. Verify goes on to hash the archive and checks that digest with
 * the key and signature the first stage returned in Checked. Both forms of VerifyArchive lead into
 * Verify. The caller's comment string is written only when the result is kGood and otherwise keeps
 * its old content.
 */
#include "updater/signature.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "updater/digest.h"

namespace updater {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
// The blank at the end belongs to the prefix: a line that stops at the colon is malformed.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The id only serves to choose a key; what a signature proves rests on the key bytes.
struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The trusted comment is a copy, so a Signature stays usable after the text it was parsed from is
// gone.
struct Signature {
  std::array<unsigned char, 2> algorithm{};
  std::array<unsigned char, kKeyIdBytes> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// DecodeExactly gives the decoder no characters to ignore, so a blank left around a key would make
// the entry fail.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Decodes standard base64 that must yield exactly `size` bytes, nothing more.
bool DecodeExactly(std::string_view text, unsigned char* out, std::size_t size) {
  if (text.empty()) return false;
  // One base64 group of spare room: a slightly overlong text still decodes and is refused by the
  // length test, a longer one fails in the decoder.
  std::vector<unsigned char> buffer(size + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Because `end` is passed, the decoder stops at the first foreign character and still reports
  // success; comparing `end` with the end of the text is what refuses trailing characters. `out`
  // is written only after all three tests.
  if (sodium_base642bin(buffer.data(), buffer.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size) {
    return false;
  }
  std::copy_n(buffer.begin(), size, out);
  return true;
}

std::vector<PublicKey> ParseKeys(std::string_view list) {
  std::vector<PublicKey> keys;
  while (!list.empty()) {
    std::size_t cut = list.find(';');
    std::string_view entry = Trim(list.substr(0, cut));
    // `list` moves on before the entry is judged, so the `continue` below cannot loop on a bad
    // entry. Empty entries, as in "a;;b" or after a final ";", are skipped the same way.
    list = cut == std::string_view::npos ? std::string_view() : list.substr(cut + 1);
    // Two algorithm bytes, 8 of key id and 32 of key: 42 bytes, or 56 base64 characters. The
    // algorithm of a public key is "Ed" even where its signatures are marked "ED".
    std::array<unsigned char, 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES> raw{};
    if (!DecodeExactly(entry, raw.data(), raw.size()) || raw[0] != 'E' || raw[1] != 'd') continue;
    PublicKey key;
    std::copy_n(raw.begin() + 2, kKeyIdBytes, key.id.begin());
    std::copy_n(raw.begin() + 2 + kKeyIdBytes, key.key.size(), key.key.begin());
    keys.push_back(key);
  }
  return keys;
}

// Splits into lines ending in "\n" (a final line may lack it); "\r" before
// the line feed is dropped.
std::vector<std::string_view> Lines(std::string_view text) {
  // The lines are views into `text` and valid only as long as it is.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  }
  return lines;
}

std::optional<Signature> ParseSignature(std::string_view text) {
  std::vector<std::string_view> lines = Lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // The count is tested first, so lines[0] and lines[2] exist. substr shortens itself on a line
  // shorter than the prefix, which then simply compares unequal.
  if (lines.size() != 4 || lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix ||
      lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
    return std::nullopt;
  }
  Signature sig;
  // Bytes 0-1 hold the algorithm, 2-9 the key id and 10-73 the signature: 74 bytes, or 100 base64
  // characters with the padding.
  std::array<unsigned char, 2 + kKeyIdBytes + crypto_sign_BYTES> raw{};
  if (!DecodeExactly(lines[1], raw.data(), raw.size())) return std::nullopt;
  std::copy_n(raw.begin(), 2, sig.algorithm.begin());
  std::copy_n(raw.begin() + 2, kKeyIdBytes, sig.key_id.begin());
  std::copy_n(raw.begin() + 2 + kKeyIdBytes, crypto_sign_BYTES, sig.signature.begin());
  // Taken over without trimming, since the global signature covers the comment byte for byte.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  if (!DecodeExactly(lines[3], sig.global_signature.data(), sig.global_signature.size())) {
    return std::nullopt;
  }
  return sig;
}

// `sig` and `key` are filled only with kGood. The initial kMalformed is the answer of those early
// returns that set no other result.
struct Checked {
  SignatureResult result = SignatureResult::kMalformed;
  Signature sig;
  PublicKey key;
};

// The form, the key and the global signature over signature || comment:
// everything but the archive.
Checked CheckSignatureText(std::string_view signature, std::string_view public_keys) {
  Checked checked;
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure and repeated calls do no harm.
  if (sodium_init() < 0) return {SignatureResult::kNoKey, {}, {}};
  std::vector<PublicKey> keys = ParseKeys(public_keys);
  // Looked at before the signature, so without a usable key even a malformed signature gives
  // kNoKey.
  if (keys.empty()) return {SignatureResult::kNoKey, {}, {}};

  std::optional<Signature> sig = ParseSignature(signature);
  if (!sig) return checked;
  // "Ed" and "ED" differ only in case: the first signs the file itself, the second its digest.
  // Other letters fall through to kMalformed below.
  if (sig->algorithm[0] == 'E' && sig->algorithm[1] == 'd') {
    checked.result = SignatureResult::kLegacy;
    return checked;
  }
  if (sig->algorithm[0] != 'E' || sig->algorithm[1] != 'D') return checked;

  // Points into `keys`, which must not change from here on; the key is copied into `checked`
  // before `keys` goes away. If two keys share an id, the later one is used.
  const PublicKey* key = nullptr;
  for (const PublicKey& candidate : keys) {
    if (candidate.id == sig->key_id) key = &candidate;
  }
  if (key == nullptr) {
    checked.result = SignatureResult::kUnknownKey;
    return checked;
  }
  // The signed message is the 64 signature bytes followed by the comment, in this order; for
  // "timestamp:1703123456" that makes 84 bytes. A valid comment therefore cannot be moved to
  // another signature.
  std::vector<unsigned char> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(),
                                  key->key.data()) != 0) {
    checked.result = SignatureResult::kBadTrustedComment;
    return checked;
  }
  checked.result = SignatureResult::kGood;
  checked.sig = *sig;
  checked.key = *key;
  return checked;
}

// `archive` none: it could not be opened, which shows only once the
// signature and key have been looked at.
SignatureResult Verify(const host::InputFile* archive, std::string_view signature,
                       std::string_view public_keys, std::string* trusted_comment) {
  Checked checked = CheckSignatureText(signature, public_keys);
  if (checked.result != SignatureResult::kGood) return checked.result;
  // The prehashed form signs the BLAKE2b-512 digest of the file.
  const std::optional<Digest512> digest = archive ? HashFile512(*archive) : std::nullopt;
  // A file that could not be opened and one that failed while being read both end here.
  if (!digest) return SignatureResult::kUnreadableArchive;
  // The 64-byte digest is passed as an ordinary Ed25519 message. libsodium's own multi-part
  // signing uses a different prehashed scheme and would not accept these signatures.
  if (crypto_sign_verify_detached(checked.sig.signature.data(), digest->data(), digest->size(),
                                  checked.key.key.data()) != 0) {
    return SignatureResult::kBadSignature;
  }
  if (trusted_comment) *trusted_comment = checked.sig.trusted_comment;
  return SignatureResult::kGood;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new result lacks its text; the last
// return serves values outside the enumeration. The texts are literals and need no freeing.
const char* Describe(SignatureResult result) {
  switch (result) {
    case SignatureResult::kGood:
      return "signature good";
    case SignatureResult::kNoKey:
      return "no public key built in";
    case SignatureResult::kMalformed:
      return "signature file malformed";
    case SignatureResult::kLegacy:
      return "legacy (non-prehashed) signature refused";
    case SignatureResult::kUnknownKey:
      return "signed with an unknown key";
    case SignatureResult::kBadSignature:
      return "archive does not match its signature";
    case SignatureResult::kBadTrustedComment:
      return "trusted comment altered";
    case SignatureResult::kUnreadableArchive:
      return "archive unreadable";
  }
  return "unknown";
}

SignatureResult VerifyArchive(const std::string& archive_path, std::string_view signature,
                              std::string_view public_keys, std::string* trusted_comment) {
  const std::optional<host::InputFile> archive = host::InputFile::Open(archive_path);
  return Verify(archive ? &*archive : nullptr, signature, public_keys, trusted_comment);
}

SignatureResult VerifyArchive(const host::InputFile& archive, std::string_view signature,
                              std::string_view public_keys, std::string* trusted_comment) {
  return Verify(&archive, signature, public_keys, trusted_comment);
}

SignatureResult VerifyTrustedComment(std::string_view signature, std::string_view public_keys,
                                     std::string* trusted_comment) {
  Checked checked = CheckSignatureText(signature, public_keys);
  // `trusted_comment` may be null when only the result is wanted.
  if (checked.result == SignatureResult::kGood && trusted_comment) {
    *trusted_comment = checked.sig.trusted_comment;
  }
  return checked.result;
}

}  // namespace updater
