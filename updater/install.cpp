#include "updater/install.h"

#include <cstdio>

#include "downlib/download.h"
#include "host/durable.h"
#include "host/file.h"
#include "host/ini.h"
#include "host/platform.h"
#include "host/process.h"
#include "updater/signature.h"
#include "updater/staging.h"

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

bool ArchiveIsVerified(const Installation& installation, const host::InputFile& archive,
                       Release& release) {
  if (!installation.fetch_signature) {
    Note("no way to fetch the signature");
    return false;
  }
  std::optional<std::string> signature = installation.fetch_signature();
  if (!signature) {
    Note("signature file not received");
    return false;
  }
  std::string comment;
  SignatureResult result = VerifyArchive(archive, *signature, installation.public_keys, &comment);
  if (result != SignatureResult::kGood) {
    Note(Describe(result));
    return false;
  }
  release = ReleaseFromComment(comment);
  return true;
}

// Deletes the archive's name only while it names `archive`: a file someone
// else put there is not this run's to delete.
void DeleteArchive(const std::string& path, const host::InputFile& archive) {
  if (archive.IsAt(path)) host::DeleteFile(path);
}

void DeleteRefusedArchive(const Installation& installation,
                          const std::optional<host::InputFile>& archive) {
  if (archive && installation.archive_is_ours) {
    DeleteArchive(ArchivePath(installation.dir), *archive);
  }
  // A refused archive is never taken up again: the record of how far its
  // download got goes with it.
  if (installation.archive_is_ours) {
    host::DeleteFile(downlib::ControlFilePath(ArchivePath(installation.dir)));
  }
}

// `archive`: the archive as opened, none when nothing fit to open stood at
// its name.
int Refuse(const Installation& installation, const std::optional<host::InputFile>& archive,
           const std::string& text = kRefusedText) {
  DeleteRefusedArchive(installation, archive);
  return EndRefused(installation, text);
}

int RefuseUnreadableConfig(const Installation& installation) {
  Note("data/system.ini cannot be read as a regular file");
  return EndRefused(installation, NamingPath(kUnreadableConfigText, ConfigPath(installation.dir)));
}

std::string DamagedRecord(const std::string& dir) {
  Note("the record of the installed release is damaged");
  return NamingPath(kDamagedRecordText, RecordPath(dir));
}

void Step(const Installation& installation, std::string_view step) {
  if (installation.after_step) installation.after_step(step);
}

// Extracts into the staging folder with every check of the ZIP control, adds
// the record of the release, and only then ends the application and swaps
// the staged tree in. True when the new application is in place; false with
// the old one in place, byte for byte.
bool Install(const Installation& installation, const host::InputFile& archive,
             const Release& release, const std::string& executable_name) {
  const std::string& dir = installation.dir;
  if (!MakeStaging(dir)) {
    Note("the staging folder cannot be made");
    return false;
  }
  Step(installation, "staging made");
  const std::int32_t extracted =
      installation.extract ? installation.extract(archive, StagingPath(dir) + host::kPathSeparator)
                           : 0;
  Step(installation, "extracted");
  bool staged = extracted == 1;
  if (!staged) Note("the archive could not be extracted whole");
  if (staged && !StagedNamesAreFree(dir)) {
    Note("the archive holds names of the updater's own files");
    staged = false;
  }
  if (staged && !WriteRecord(StagingPath(dir), release)) {
    Note("the installed release cannot be recorded");
    staged = false;
  }
  if (!staged) {
    host::RemoveTree(StagingPath(dir));
    return false;
  }
  Step(installation, "record staged");
  if (!host::KillProcessesOf(InDir(dir, executable_name), installation.kill_wait)) {
    Note("the application is still running");
  }
  Step(installation, "application ended");
  // The old executable goes even when the archive has none (it is deleted
  // before the extraction in the original sequence).
  return SwapStaged(dir, {executable_name}, installation.after_step);
}

}  // namespace

std::string NamingPath(std::string_view text, std::string_view path) {
  std::string named(text);
  const std::size_t at = named.find("%s");
  if (at != std::string::npos) named.replace(at, 2, path);
  return named;
}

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

std::string ConfigPath(const std::string& dir) { return InDir(InDir(dir, "data"), "system.ini"); }

std::optional<std::string> ApplicationName(const std::string& dir) {
  std::optional<std::string> name =
      host::ReadIniText(ConfigPath(dir), kIniSection, kIniKey, kDefaultApplicationName);
  if (!name) return std::nullopt;
  return IsPlainFileName(*name) ? *name : kDefaultApplicationName;
}

FirstLook LookAtSignature(const std::string& dir, std::string_view public_keys,
                          const std::optional<std::string>& signature) {
  if (!signature) {
    Note("signature file not received");
    return FirstLook::kRefused;
  }
  std::string comment;
  SignatureResult result = VerifyTrustedComment(*signature, public_keys, &comment);
  if (result != SignatureResult::kGood) {
    Note(Describe(result));
    return FirstLook::kRefused;
  }
  const InstalledRecord record = ReadRecord(dir);
  if (record.state == InstalledRecord::State::kDamaged) {
    (void)DamagedRecord(dir);
    return FirstLook::kDamagedRecord;
  }
  switch (Judge(record.installed(), ReleaseFromComment(comment))) {
    case Verdict::kInstall:
      return FirstLook::kDownload;
    case Verdict::kInstalled:
      return FirstLook::kInstalled;
    case Verdict::kUnnamed:
      Note("the signature's trusted comment names neither a version nor a time");
      return FirstLook::kUnnamed;
    case Verdict::kOlder:
    case Verdict::kUnknown:
      break;
  }
  Note("the signed release is not newer than the one installed");
  return FirstLook::kNotNewer;
}

int EndUpToDate(const Installation& installation) {
  const std::optional<std::string> name = ApplicationName(installation.dir);
  if (!name) return RefuseUnreadableConfig(installation);
  host::DeleteFile(SignaturePath(installation.dir));
  if (installation.host) installation.host->ShowMessage(kUpToDateText, kUpToDateCaption);
  const std::string executable = InDir(installation.dir, *name + host::kExecutableSuffix);
  if (!host::IsProgramRunning(executable) &&
      !host::RunProgram({executable}, host::kShowNormal, false)) {
    Note("the application did not start");
  }
  return 0;
}

int EndRefused(const Installation& installation, const std::string& text) {
  host::DeleteFile(SignaturePath(installation.dir));
  if (installation.host) installation.host->ShowMessage(text, kFailureCaption);
  return 1;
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
    const std::string text = outcome.too_slow ? kTooSlowText : kRefusedText;
    // A partial archive with the record of its download is kept for the next
    // run to resume; the engine starts it over when the server's copy changed.
    if (installation.archive_is_ours &&
        host::LinkStatus(downlib::ControlFilePath(archive_path)).kind == host::FileKind::kFile) {
      return EndRefused(installation, text);
    }
    return Refuse(installation, archive, text);
  }
  Release release;
  if (!ArchiveIsVerified(installation, *archive, release)) return Refuse(installation, archive);
  const InstalledRecord record = ReadRecord(installation.dir);
  if (record.state == InstalledRecord::State::kDamaged) {
    return Refuse(installation, archive, DamagedRecord(installation.dir));
  }
  switch (Judge(record.installed(), release)) {
    case Verdict::kInstall:
      break;
    case Verdict::kInstalled:
      DeleteRefusedArchive(installation, archive);
      return EndUpToDate(installation);
    case Verdict::kUnnamed:
      Note("the signature's trusted comment names neither a version nor a time");
      return Refuse(installation, archive, kUnnamedReleaseText);
    case Verdict::kOlder:
    case Verdict::kUnknown:
      Note("the signed release is not newer than the one installed");
      DeleteRefusedArchive(installation, archive);
      return EndRefused(installation, kNotNewerText);
  }
  // The name of what is ended, replaced and started, before any of it.
  const std::optional<std::string> application = ApplicationName(installation.dir);
  if (!application) {
    DeleteRefusedArchive(installation, archive);
    return RefuseUnreadableConfig(installation);
  }
  host::DeleteFile(SignaturePath(installation.dir));
  if (installation.after_verification) installation.after_verification();

  const std::string name = *application + host::kExecutableSuffix;
  const std::string executable = InDir(installation.dir, name);
  const bool installed = Install(installation, *archive, release, name);
  DeleteArchive(archive_path, *archive);
  Step(installation, "archive deleted");
  if (installation.host) {
    if (installed) {
      installation.host->ShowMessage(kSuccessText, kSuccessCaption);
    } else {
      installation.host->ShowMessage(kUnfinishedText, kFailureCaption);
    }
  }
  // After a failure the old application is in place; it was ended only when
  // the swap began.
  if ((installed || !host::IsProgramRunning(executable)) &&
      !host::RunProgram({executable}, host::kShowNormal, false)) {
    Note("the application did not start");
  }
  return installed ? 0 : 1;
}

}  // namespace updater
