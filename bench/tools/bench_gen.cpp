// bench-gen: makes the benchmark data, reproducibly from a seed.
//
//   bench-gen random OUT BYTES SEED   incompressible bytes (a large download)
//   bench-gen mixed OUT BYTES SEED    bytes that deflate about as well as a
//                                     typical application folder: text, tables
//                                     of numbers and already-compressed stretches
//   bench-gen tree DIR FILES SEED     FILES small mixed files in nested folders
//
// The same arguments always give the same bytes, so archives made from them
// compare across machines and runs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {  // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(Next() % n); }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

void FillRandom(Rng& rng, char* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng.Next();
    std::memcpy(out + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<char>(rng.Next());
}

// Content with the character of real application files: prose and
// configuration-like text over a skewed vocabulary, tables of slowly changing
// numbers (like code, indexes, image rows), and stretches that are already
// compressed (media, nested archives).
class Mixed {
 public:
  explicit Mixed(std::uint64_t seed) : rng_(seed) {
    for (int i = 0; i < 4096; ++i) {
      std::string word;
      const int length = 2 + static_cast<int>(rng_.Below(9));
      for (int k = 0; k < length; ++k) word += static_cast<char>('a' + rng_.Below(26));
      words_.push_back(word);
    }
  }

  void Fill(char* out, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const std::size_t chunk = std::min<std::size_t>(n - done, 16384);
      const std::uint32_t pick = rng_.Below(100);
      if (pick < 50) {
        Text(out + done, chunk);
      } else if (pick < 85) {
        Table(out + done, chunk);
      } else {
        FillRandom(rng_, out + done, chunk);
      }
      done += chunk;
    }
  }

 private:
  void Text(char* out, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      // Real text repeats itself: about a third of the lines echo a recent one.
      std::string line;
      if (!recent_.empty() && rng_.Below(3) == 0) {
        line = recent_[rng_.Below(static_cast<std::uint32_t>(recent_.size()))];
      } else {
        line = NewLine();
        if (recent_.size() < 64) {
          recent_.push_back(line);
        } else {
          recent_[rng_.Below(64)] = line;
        }
      }
      const std::size_t take = std::min(line.size(), n - i);
      std::memcpy(out + i, line.data(), take);
      i += take;
    }
  }

  // Words over a skewed vocabulary (a few common, most rare), with numbers and
  // punctuation now and then, up to about 72 columns.
  std::string NewLine() {
    std::string line;
    while (line.size() < 72) {
      const double u = rng_.Unit();
      const std::uint32_t extra = rng_.Below(20);
      if (extra == 0) {
        line += std::to_string(rng_.Below(100000));
      } else {
        line += words_[static_cast<std::size_t>(u * u * u * 4095.0)];
      }
      if (extra == 1) line += ",";
      if (extra == 2) line += " =";
      line += ' ';
    }
    line.back() = '\n';
    return line;
  }

  void Table(char* out, std::size_t n) {
    std::uint32_t value = static_cast<std::uint32_t>(rng_.Next());
    const std::uint32_t spread = 1u << rng_.Below(8);
    for (std::size_t i = 0; i < n; i += 4) {
      value += rng_.Below(spread);
      std::memcpy(out + i, &value, std::min<std::size_t>(4, n - i));
    }
  }

  Rng rng_;
  std::vector<std::string> words_;
  std::vector<std::string> recent_;
};

bool WriteFile(const std::filesystem::path& path, std::uint64_t bytes, bool mixed,
               std::uint64_t seed) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  Rng rng(seed);
  Mixed content(seed);
  std::vector<char> block(1 << 20);
  while (bytes > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, block.size()));
    if (mixed) {
      content.Fill(block.data(), n);
    } else {
      FillRandom(rng, block.data(), n);
    }
    file.write(block.data(), static_cast<std::streamsize>(n));
    bytes -= n;
  }
  return static_cast<bool>(file.flush());
}

// FILES files of 64 bytes to 32 KiB (log-uniform), ten to a folder, folders
// nested two deep: a tree shaped like a program's resources.
bool WriteTree(const std::filesystem::path& root, std::uint64_t files, std::uint64_t seed) {
  Rng rng(seed);
  Mixed content(seed + 1);
  std::vector<char> block(32768);
  for (std::uint64_t i = 0; i < files; ++i) {
    char folder[64];
    std::snprintf(folder, sizeof folder, "group%02u/set%02u", static_cast<unsigned>(i / 1000),
                  static_cast<unsigned>((i / 10) % 100));
    const std::filesystem::path dir = root / folder;
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return false;
    const auto size =
        static_cast<std::size_t>(std::exp(std::log(64.0) + rng.Unit() * std::log(512.0)));
    content.Fill(block.data(), size);
    char name[32];
    std::snprintf(name, sizeof name, "file%05u.dat", static_cast<unsigned>(i));
    std::ofstream file(dir / name, std::ios::binary | std::ios::trunc);
    file.write(block.data(), static_cast<std::streamsize>(size));
    if (!file.flush()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench-gen random|mixed OUT BYTES SEED | tree DIR FILES SEED\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t seed = std::strtoull(argv[4], nullptr, 10);
  bool ok = false;
  if (mode == "random" || mode == "mixed") {
    ok = WriteFile(argv[2], count, mode == "mixed", seed);
  } else if (mode == "tree") {
    ok = WriteTree(argv[2], count, seed);
  } else {
    std::fprintf(stderr, "bench-gen: unknown mode %s\n", argv[1]);
    return 2;
  }
  if (!ok) std::fprintf(stderr, "bench-gen: cannot write %s\n", argv[2]);
  return ok ? 0 : 1;
}
