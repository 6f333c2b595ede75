// zip-extract [--no-flush] [--progress] ARCHIVE DEST: extracts an archive with
// the ZIP control, as the updater does, so that extraction can be measured as
// a whole process. Exit status 0 only when Decompress returns 1.
//
// Like the updater, it flushes the written files to disk before it ends;
// --no-flush leaves that to the system, to compare with tools that do not.
// --progress watches the progress event as the updater does (which also
// makes the control read every entry's headers before writing), printing each
// new percentage to standard error.
#include <cstdio>
#include <cstring>

#include "zip/zip_control.h"

int main(int argc, char** argv) {
  bool flush = true;
  bool progress = false;
  int first = 1;
  for (; first < argc && argv[first][0] == '-' && argv[first][1] == '-'; ++first) {
    if (std::strcmp(argv[first], "--no-flush") == 0) {
      flush = false;
    } else if (std::strcmp(argv[first], "--progress") == 0) {
      progress = true;
    } else {
      break;
    }
  }
  if (argc - first != 2) {
    std::fprintf(stderr, "usage: zip-extract [--no-flush] [--progress] ARCHIVE DEST\n");
    return 2;
  }
  zip::ZIP control;
  control.SetFlushWhenDone(flush);
  std::int32_t last = -1;
  if (progress) {
    control.ExtractProgress = [&last](std::int32_t percent) {
      if (percent != last) std::fprintf(stderr, "%d%%\n", static_cast<int>(percent));
      last = percent;
      return true;
    };
  }
  const std::int32_t result =
      control.Decompress(std::string(argv[first]), std::string(argv[first + 1]));
  if (result != 1) {
    std::fprintf(stderr, "zip-extract: extraction failed (result %d)\n", static_cast<int>(result));
    return 1;
  }
  return 0;
}
