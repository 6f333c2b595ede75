#include "updater/install.h"

#include <cstdio>

#include "downlib/control_file.h"
#include "host/file.h"
#include "host/ini.h"
#include "host/platform.h"
#include "host/process.h"
#include "updater/signature.h"

namespace updater {
namespace {

std::string InDir(const std::string& dir, std::string_view name) {
  return dir + host::kPathSeparator + std::string(name);
}

void Note(const char* what) { std::fprintf(stderr, "selvora-updater: %s\n", what); }

// The archive is the file this run wrote, whole: its size is the total the
// server announced, and every byte of it was received.
bool ArchiveIsComplete(const host::InputFile& archive, const DownloadOutcome& outcome) {
  if (!(outcome.total_size > 0.0)) return false;
  const auto total = static_cast<std::int64_t>(outcome.total_size);
  return static_cast<double>(total) == outcome.total_size &&
         static_cast<std::int64_t>(archive.Size()) == total && outcome.done_length == total;
}

bool ArchiveIsVerified(const Installation& installation, const host::InputFile& archive) {
  if (!installation.fetch_signature) {
    Note("no way to fetch the signature");
    return false;
  }
  std::optional<std::string> signature = installation.fetch_signature();
  if (!signature) {
    Note("signature file not received");
    return false;
  }
  SignatureResult result = VerifyArchive(archive, *signature, installation.public_keys);
  if (result != SignatureResult::kGood) {
    Note(Describe(result));
    return false;
  }
  return true;
}

// Deletes the archive's name only while it names `archive`: a file someone
// else put there is not this run's to delete.
void DeleteArchive(const std::string& path, const host::InputFile& archive) {
  if (archive.IsAt(path)) host::DeleteFile(path);
}

// `archive`: the archive as opened, none when nothing fit to open stood at
// its name.
int Refuse(const Installation& installation, const std::optional<host::InputFile>& archive) {
  const std::string path = ArchivePath(installation.dir);
  if (archive && installation.archive_is_ours) DeleteArchive(path, *archive);
  // A refused archive is never taken up again: the record of how far its
  // download got goes with it.
  if (installation.archive_is_ours) host::DeleteFile(downlib::ControlFilePath(path));
  host::DeleteFile(SignaturePath(installation.dir));
  host::DeleteFile(downlib::ControlFilePath(SignaturePath(installation.dir)));
  if (installation.host) installation.host->ShowMessage(kRefusedText, kFailureCaption);
  return 1;
}

}  // namespace

std::string ArchivePath(const std::string& dir) { return InDir(dir, kArchiveName); }
std::string SignaturePath(const std::string& dir) { return InDir(dir, kSignatureName); }
std::string LockPath(const std::string& dir) { return InDir(dir, kLockName); }

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    auto code = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || code < 32 || code == 127) return false;
  }
  return true;
}

std::string ApplicationName(const std::string& dir) {
  std::string ini = InDir(InDir(dir, "data"), "system.ini");
  std::string name = host::ReadIniText(ini, kIniSection, kIniKey, kDefaultApplicationName);
  return IsPlainFileName(name) ? name : kDefaultApplicationName;
}

int RunInstallation(const Installation& installation, const DownloadOutcome& outcome) {
  const std::string archive_path = ArchivePath(installation.dir);
  const std::optional<host::InputFile> archive = host::InputFile::OpenRegular(archive_path);
  if (!archive) {
    Note("no regular archive file to install");
    return Refuse(installation, archive);
  }
  // Completeness first: an incomplete archive is never even hashed.
  if (!ArchiveIsComplete(*archive, outcome)) {
    std::fprintf(stderr,
                 "selvora-updater: archive incomplete (announced %.0f bytes, received %lld, file "
                 "%llu)\n",
                 outcome.total_size, static_cast<long long>(outcome.done_length),
                 static_cast<unsigned long long>(archive->Size()));
    return Refuse(installation, archive);
  }
  if (!ArchiveIsVerified(installation, *archive)) return Refuse(installation, archive);
  host::DeleteFile(SignaturePath(installation.dir));
  if (installation.after_verification) installation.after_verification();

  const std::string executable =
      InDir(installation.dir, ApplicationName(installation.dir) + host::kExecutableSuffix);
  if (!host::KillProcessesOf(executable, installation.kill_wait)) {
    Note("the application is still running");
  }
  // The executable is moved aside rather than deleted, so that an extraction
  // that fails before it wrote a new one (a full disk, a folder that cannot be
  // written) puts the old one back instead of leaving no application at all.
  const std::string previous = executable + ".selvora-previous";
  host::RemoveFile(previous);
  const bool moved_aside = host::RenameOver(executable, previous);
  if (!moved_aside) host::DeleteFile(executable);
  std::int32_t extracted =
      installation.extract ? installation.extract(*archive, installation.dir + host::kPathSeparator)
                           : 0;
  if (moved_aside) {
    if (extracted != 1 && host::LinkStatus(executable).kind == host::FileKind::kNone) {
      if (!host::RenameOver(previous, executable)) Note("the application could not be put back");
    } else {
      host::RemoveFile(previous);
    }
  }
  DeleteArchive(archive_path, *archive);
  if (installation.host) {
    if (extracted == 1) {
      installation.host->ShowMessage(kSuccessText, kSuccessCaption);
    } else {
      installation.host->ShowMessage(kUnfinishedText, kFailureCaption);
    }
  }
  if (!host::RunProgram({executable}, host::kShowNormal, false))
    Note("the application did not start");
  return extracted == 1 ? 0 : 1;
}

}  // namespace updater
