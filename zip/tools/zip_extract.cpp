// zip-extract [--no-flush] ARCHIVE DEST: extracts an archive with the ZIP
// control, as the updater does, so that extraction can be measured as a whole
// process. Exit status 0 only when Decompress returns 1.
//
// Like the updater, it flushes the written files to disk before it ends;
// --no-flush leaves that to the system, to compare with tools that do not.
#include <cstdio>
#include <cstring>

#include "zip/zip_control.h"

int main(int argc, char** argv) {
  bool flush = true;
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--no-flush") == 0) {
    flush = false;
    first = 2;
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: zip-extract [--no-flush] ARCHIVE DEST\n");
    return 2;
  }
  zip::ZIP control;
  control.SetFlushWhenDone(flush);
  const std::int32_t result =
      control.Decompress(std::string(argv[first]), std::string(argv[first + 1]));
  if (result != 1) {
    std::fprintf(stderr, "zip-extract: extraction failed (result %d)\n", static_cast<int>(result));
    return 1;
  }
  return 0;
}
