// zip-extract ARCHIVE DEST: extracts an archive with the ZIP control, as the
// updater does, so that extraction can be measured as a whole process.
// Exit status 0 only when Decompress returns 1.
#include <cstdio>

#include "zip/zip_control.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zip-extract ARCHIVE DEST\n");
    return 2;
  }
  zip::ZIP control;
  const std::int32_t result = control.Decompress(std::string(argv[1]), std::string(argv[2]));
  if (result != 1) {
    std::fprintf(stderr, "zip-extract: extraction failed (result %d)\n", static_cast<int>(result));
    return 1;
  }
  return 0;
}
