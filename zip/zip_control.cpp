/*
 * Both entry points check their arguments and then share one template, which builds a fresh
 * extractor for the call, turns its entry counts into percentages for the event and passes a
 * refusal back as a cancel request.
 */
#include "zip/zip_control.h"

#include "zip/zip_extractor.h"

namespace zip {

template <typename Run>
std::int32_t ZIP::Extract(Run&& run) {
  ZipExtractor extractor;
  extractor.SetProgressCallback(
      [this, &extractor](std::uint32_t done, std::uint32_t total, const std::string&) {
        // Truncated, so 2 of 3 entries give 66; a total of 0, as when the archive is missing,
        // gives 0.
        const std::int32_t percent =
            total == 0 ? 0
                       : static_cast<std::int32_t>(static_cast<double>(done) /
                                                   static_cast<double>(total) * 100.0);
        if (!WindowAlive() || !ExtractProgress) return;
        // The window may go while the handler runs, so it is checked again before the answer
        // counts.
        const bool go_on = ExtractProgress(percent);
        if (!go_on && WindowAlive()) extractor.CancelRequested = true;
      });
  extractor.FlushWhenDone = flush_when_done_;
  return run(extractor);
}

std::int32_t ZIP::Decompress(const std::optional<std::string>& archive,
                             const std::optional<std::string>& destination) {
  // An empty text names nothing; it is treated like a missing one.
  if (!archive || !destination || archive->empty() || destination->empty()) return -1;
  return Extract(
      [&](ZipExtractor& extractor) { return extractor.Extract(*archive, *destination); });
}

std::int32_t ZIP::DecompressFile(const host::InputFile& archive,
                                 const std::optional<std::string>& destination) {
  if (!destination || destination->empty()) return -1;
  return Extract(
      [&](ZipExtractor& extractor) { return extractor.ExtractFile(archive, *destination); });
}

}  // namespace zip
