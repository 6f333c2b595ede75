// Fuzzes the minisign signature and key parsers through VerifyArchive. Input:
// one mode byte, then text. Mode even: the text is a signature file checked
// against the built-in test key; mode odd: the text is a key list checked with
// a genuine signature. Both check the same small archive.
//
// Beyond crashes: whenever a check passes, the same signature and keys must be
// refused for an archive that differs by one byte, so that a pass can only
// come from the archive's own digest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "updater/signature.h"

namespace fs = std::filesystem;

namespace {

// Made once with `minisign -G -W` and `minisign -S -t ...` over kArchive.
constexpr std::string_view kArchive = "selvora update archive\n";
constexpr std::string_view kPublicKey = "RWTjbEScna/FdyGveVFwrK5oFfXAJTsLlPnnROgE2GzRhX7dlYn+GjYG";
constexpr std::string_view kSignature =
    "untrusted comment: signature from minisign secret key\n"
    "RUTjbEScna/FdzN9hG7eMWcj/q6ZiJcLZToxynkIFwk2qC/"
    "FWzdp18Z+0OOL7b4tTRue1zqPUlAeta6uketoYzZ8QSoQIHJ9Fgo=\n"
    "trusted comment: timestamp:1700000000 file:svvideo.zip\n"
    "hLgVXGDA0YO/905Fiv+RglRn3WV5bn/2Na6PQDBTuN6JHMWzW2Frh/5giq89qegl5CjDrfpp5UFwngzWQagLBw==\n";

struct Files {
  fs::path folder, genuine, altered;
  Files() {
    std::random_device seed;
    folder = fs::temp_directory_path() / ("selvora-sigfuzz-" + std::to_string(seed()));
    fs::create_directories(folder);
    genuine = folder / "svvideo.zip";
    altered = folder / "altered.zip";
    std::ofstream(genuine, std::ios::binary) << kArchive;
    std::string other(kArchive);
    other.back() = '!';
    std::ofstream(altered, std::ios::binary) << other;
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

const Files& TheFiles() {
  static Files files;
  // The genuine pair must pass, or the fuzzing proves nothing.
  static const bool checked = [] {
    if (updater::VerifyArchive(files.genuine.string(), kSignature, kPublicKey) !=
        updater::SignatureResult::kGood) {
      std::fprintf(stderr, "signature fuzz: the genuine signature does not pass\n");
      std::abort();
    }
    return true;
  }();
  (void)checked;
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Files& files = TheFiles();
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool keyMode = (data[0] & 1) != 0;
  const std::string_view signature = keyMode ? kSignature : text;
  const std::string_view keys = keyMode ? text : kPublicKey;

  const auto result = updater::VerifyArchive(files.genuine.string(), signature, keys);
  (void)updater::Describe(result);
  if (result == updater::SignatureResult::kGood &&
      updater::VerifyArchive(files.altered.string(), signature, keys) ==
          updater::SignatureResult::kGood) {
    std::fprintf(stderr, "signature fuzz: an altered archive passed\n");
    std::abort();
  }
  return 0;
}
