// The staging of a delta update: the new release's tree built in {dir}'s
// staging folder (updater/staging.h) from two sources, exactly as the
// extraction of the whole archive would have left it there, so that the same
// journalled swap puts it in place.
//
// - Files and links the plan found installed (updater/delta_plan.h) are
//   copied from {dir}: a reflink or an in-kernel copy where the file system
//   offers one (host::TemporaryFile::CopyFrom), each copy's digest checked
//   against the file list before it gets its name.
// - The others come from the file of fetched ranges: their local headers and
//   data, copied as they stand into a small archive of their own beside the
//   staging folder (zip::ZipWriter::AddCopy, which checks that each range is
//   exactly one entry, named as listed), extracted by the ZIP control like
//   any update archive (names, links, sizes and CRC-32 checked there), then
//   each file's digest checked against the list.
// - Folders are made from the list.
//
// Whatever does not match (a range that is another entry or cut short, a
// digest, a link that leads outside, anything more in the tree than the
// list names) fails the staging: the caller removes the staging folder and
// takes the whole archive instead.
//
// Runs on the installation's thread, the only one working in {dir}.
#pragma once

#include <string>

#include "host/file.h"
#include "updater/delta_plan.h"
#include "updater/install.h"
#include "updater/manifest.h"

namespace updater {

// Fills the staging folder of {dir}, which the caller made empty
// (MakeStaging), with the release `manifest` lists, by `plan`; `ranges` is
// the file of fetched ranges, plan.travel bytes. `extract` is the ZIP
// control's extraction as the installation uses it, which flushes the file
// system when it is done (the copies with the rest). True when every entry
// of the list stands in the staging folder, checked, and nothing else does.
[[nodiscard]] bool StageDelta(const std::string& dir, const Manifest& manifest,
                              const DeltaPlan& plan, const host::InputFile& ranges,
                              const Extractor& extract);

}  // namespace updater
