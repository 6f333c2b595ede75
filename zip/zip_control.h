// The ZIP control: extracts a ZIP archive into a folder and reports progress
// through its ExtractProgress event, as the window component the updater
// places on its update window.
//
// Decompress runs entirely on the caller's thread and fires ExtractProgress
// there, once after each entry with the percentage of entries done, and at
// the end with 100 (with 0 when the archive is missing). A handler that
// returns false asks to stop after the entry in progress; Decompress then
// returns 1. With a handler set, the headers of every entry are read before
// the first file is written, so an archive with a damaged entry header leaves
// the folder untouched (damaged data shows only when that entry is read).
//
// Every file is written under a temporary name and renamed into place only
// after its size and CRC-32 were checked (see zip/entry_data.h); names and
// links that would lead outside the destination fail the extraction. Files
// are written by several threads at once (see zip/zip_extractor.h); the event
// still fires on the caller's thread, in entry order.
//
// Window lifetime: the control fires its event only while its window exists.
// A window host whose window is destroyed calls SetWindowAlive(false) (from
// any thread, also while Decompress runs); from then on no handler is called
// and no cancellation is taken from one. A control without a window host
// counts as having its window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace host {
class InputFile;
}

namespace zip {

class ZIP {
 public:
  // 1: the walk over the entries ended; 0: the archive exists but extraction failed;
  // -1: archive path or destination missing, or no such archive file.
  std::int32_t Decompress(const std::optional<std::string>& archive,
                          const std::optional<std::string>& destination);
  // Decompress for an archive the caller has open (host::InputFile, opened
  // for instance with OpenRegular and checked through the same object): the
  // archive's name is never opened again, so what the caller checked is
  // exactly what is extracted. Same results and events; -1 only for a
  // missing destination. The caller's file stays open and unmoved.
  std::int32_t DecompressFile(const host::InputFile& archive,
                              const std::optional<std::string>& destination);
  std::function<bool(std::int32_t percent)>
      ExtractProgress;  // the event (number 1); false asks to cancel

  void SetWindowAlive(bool alive) { window_alive_.store(alive, std::memory_order_release); }
  bool WindowAlive() const { return window_alive_.load(std::memory_order_acquire); }

  // By default a Decompress that returns 1 has flushed what it wrote (the
  // files and the folders it changed) to stable storage first: the updater
  // deletes the archive next. Tools that compare raw extraction speed with
  // programs that do not flush may turn it off. Set it before Decompress.
  void SetFlushWhenDone(bool flush) { flush_when_done_ = flush; }

 private:
  // Runs one extraction with the progress relay set up.
  template <typename Run>
  std::int32_t Extract(Run&& run);

  std::atomic<bool> window_alive_{true};
  bool flush_when_done_ = true;
};

}  // namespace zip
