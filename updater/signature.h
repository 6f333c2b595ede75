// Verification of an update archive against the publisher's minisign keys.
// The publisher signs with `minisign -S -m svvideo.zip`; the updater accepts
// the archive only when the signature file is well formed, names one of the
// built-in keys, its signature over the BLAKE2b-512 digest of the archive
// holds, and the global signature over the trusted comment holds. Everything
// else is refused, including the legacy form that signs the file itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/file.h"

namespace updater {

enum class SignatureResult : std::int32_t {
  kGood = 0,
  kNoKey,              // no well-formed key is built in
  kMalformed,          // the signature text is not a minisign signature
  kLegacy,             // a signature of the legacy, non-prehashed form
  kUnknownKey,         // signed with a key that is not built in
  kBadSignature,       // the archive does not match the signature
  kBadTrustedComment,  // the trusted comment was altered
  kUnreadableArchive,
};

const char* Describe(SignatureResult result);

// `public_keys`: the base64 lines of minisign public keys, separated by ";"
// (blanks around them are ignored; a malformed entry is skipped).
// `signature`: the contents of the .minisig file. When the result is kGood
// and `trusted_comment` is given, it receives the verified trusted comment.
[[nodiscard]] SignatureResult VerifyArchive(const std::string& archive_path,
                                            std::string_view signature,
                                            std::string_view public_keys,
                                            std::string* trusted_comment = nullptr);
// The same over an archive the caller has open: the bytes hashed are read
// from `archive` itself, from its start to its end, so the caller can hand
// the same open file to the extraction.
[[nodiscard]] SignatureResult VerifyArchive(const host::InputFile& archive,
                                            std::string_view signature,
                                            std::string_view public_keys,
                                            std::string* trusted_comment = nullptr);

// Everything VerifyArchive checks except the archive itself: the form, the
// key, and the global signature, which covers the archive's signature and the
// trusted comment together. So the comment can be trusted before the archive
// is downloaded; the archive must still pass VerifyArchive afterwards.
[[nodiscard]] SignatureResult VerifyTrustedComment(std::string_view signature,
                                                   std::string_view public_keys,
                                                   std::string* trusted_comment);

}  // namespace updater
