// selvora-publish FOLDER [OUTPUT_FOLDER]: writes svvideo.zip and its file
// list svvideo.zip.files from a release folder (see updater/publish.h) into
// OUTPUT_FOLDER (the current folder by default); the publisher then signs
// both with minisign. Exit status 0 when both are in place, 1 when the
// release cannot be published (the reason on standard error), 2 for a usage
// error.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "updater/publish.h"

namespace {

constexpr const char* kUsage =
    "usage: selvora-publish FOLDER [OUTPUT_FOLDER]\n"
    "Writes svvideo.zip and svvideo.zip.files from the release in FOLDER into\n"
    "OUTPUT_FOLDER (default: the current folder). Then sign both:\n"
    "  minisign -S -t \"version=X.Y.Z timestamp:$(date +%s)\" -m svvideo.zip\n"
    "  minisign -S -t \"version=X.Y.Z timestamp:$(date +%s)\" -m svvideo.zip.files\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.empty() || args.size() > 2 || (!args[0].empty() && args[0][0] == '-')) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string release(args[0]);
  const std::string output = args.size() == 2 ? std::string(args[1]) : std::string(".");
  const updater::Published published = updater::Publish(release, output);
  if (published.error) {
    std::fprintf(stderr, "selvora-publish: %s\n", published.error->c_str());
    return 1;
  }
  std::printf("svvideo.zip: %zu entries, %llu bytes; svvideo.zip.files beside it\n",
              published.entries, static_cast<unsigned long long>(published.archive_size));
  return 0;
}
