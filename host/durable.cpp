/*
 * Spreads a batch of flushes over up to 64 threads, the caller included, which draw indices from
 * one shared counter: files first, then folders.
 */
#include "host/durable.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace host {
namespace {

// Enough waiters for the disk to merge their flushes into few.
constexpr std::size_t kFlushThreads = 64;

}  // namespace

bool FlushAll(const std::vector<std::string>& files, const std::vector<std::string>& folders) {
  const std::size_t total = files.size() + folders.size();
  std::atomic<std::size_t> next{0};
  std::atomic<bool> whole{true};
  const auto flush = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < total;) {
      const bool flushed =
          i < files.size() ? FlushFile(files[i]) : SyncFolder(folders[i - files.size()]);
      // One failure does not stop the others; every entry is still tried.
      if (!flushed) whole.store(false);
    }
  };
  // This thread flushes too.
  const std::size_t helpers = std::min(kFlushThreads, total) - (total > 0 ? 1 : 0);
  // 100 entries give 63 helpers; none gives no helper and the result true.
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(flush);
  flush();
  for (std::thread& thread : threads) thread.join();
  return whole.load();
}

}  // namespace host
