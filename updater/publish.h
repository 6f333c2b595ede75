// The publisher's side of an update: from a folder that holds a release as
// it is to be installed, the archive svvideo.zip and beside it its file
// list svvideo.zip.files (see updater/manifest.h), which the publisher then
// signs like the archive. selvora-publish (updater/tools) is this function
// as a command.
//
// The archive holds every file, folder and link below the release folder, in
// a stable order (each folder's names sorted bytewise, a folder before what
// it holds), files deflated, each with its permission bits and modification
// time, links as links; so the same folder gives the same bytes. It extracts
// with the ZIP control exactly as the installation does, and with unzip.
// Only what the installation can take is published: names that are safe
// relative paths (manifest.h), links that stay inside the folder, nothing
// named like the updater's own files at the top (".selvora-"), no other kind
// of file; and no more than a ZIP without ZIP64 holds (65535 entries, below
// 4 GiB).
//
// Both files are written under temporary names, flushed and renamed into
// place, the archive first; an earlier pair stands until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace updater {

struct Published {
  std::optional<std::string> error;  // none when both files are in place
  std::uint64_t archive_size = 0;
  std::size_t entries = 0;
};

[[nodiscard]] Published Publish(const std::string& release_folder,
                                const std::string& output_folder);

}  // namespace updater
