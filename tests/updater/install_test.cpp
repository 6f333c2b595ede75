// The installation in a temporary {dir} with a stand-in application: the
// name from system.ini, ending the running application, replacing it,
// extraction failures, the order of message and relaunch, and every refusal
// leaving the application as it was.
#include "updater/install.h"

#include <gtest/gtest.h>

#include <thread>

#include "host/process.h"
#include "tests/updater/headless_host.h"
#include "tests/updater/test_files.h"
#include "zip/zip_control.h"

namespace updater_test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> LogLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls every 5 ms until the condition holds or the bound has passed. The condition is tried at
// least once, even with a bound of zero, and the steady clock keeps changes of the system time out
// of the limit.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Gives each test its own {dir}, host and settings, while the signing keys are made once for the
// suite. The members are public because the case tables reach them through an InstallTest
// reference, which protected access from a test's derived class would not allow.
class InstallTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    // The keys are generated inside this folder, so it has to exist before them and is deleted
    // after them.
    keys_dir_ = new TempDir;
    key_ = new MinisignKey(MinisignKey::Generate(*keys_dir_, "publisher"));
    other_ = new MinisignKey(MinisignKey::Generate(*keys_dir_, "other"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete keys_dir_;
  }

  ~InstallTest() override {
    fs::remove(dir_ / "standin.stay");
    for (const char* name : {"Selvora", "App"}) host::KillProcessesOf(dir_ / name, 5s);
  }

  // The stand-in as `name` in `folder`, telling its version when it starts.
  static std::string Standin(const std::string& version) {
    // The version is a line appended to the program's bytes, so two versions are different files
    // that behave alike and can be told apart by their content or by the log.
    return ReadFile(SELVORA_STANDIN) + "\nversion=" + version + "\n";
  }
  static void Place(const std::string& path, const std::string& bytes) {
    WriteFile(path, bytes);
    // The owner gets the execute permission as well, since placed programs are meant to be
    // started.
    fs::permissions(path, fs::perms::owner_all);
  }

  void StartRunning(const std::string& name) {
    WriteFile(dir_ / "standin.stay", "");
    ASSERT_TRUE(host::RunProgram({dir_ / name}, host::kShowHidden, false));
    ASSERT_TRUE(WaitFor([&] { return !LogLines(dir_ / "standin.log").empty(); }));
    ASSERT_TRUE(host::IsProgramRunning(dir_ / name));
    // The log has served to show that the program is up. With it gone, later lines can come only
    // from a start made by the installation.
    fs::remove(dir_ / "standin.log");
  }

  // An archive of this run, signed by `signer`. The extractor stands in for
  // the ZIP control: it writes `payload` into the destination and answers
  // `extract_result`.
  void PrepareArchive(const MinisignKey& signer) {
    WriteFile(dir_ / "svvideo.zip", "PK\x03\x04 the update of this test");
    ASSERT_TRUE(signer.Sign(dir_ / "svvideo.zip", keys_dir_->str() + "/sig"));
    signature_ = ReadFile(keys_dir_->str() + "/sig");
  }

  // The callbacks hold `this` and read the members when they are called, so a test may still
  // change the signature, the payload or the extraction result after this returns.
  updater::Installation MakeInstallation() {
    updater::Installation installation;
    installation.dir = dir_.str();
    installation.public_keys = key_->Line();
    installation.host = &host_;
    installation.extract = [this](const host::InputFile& archive, const std::string& destination) {
      extracted_from_archive_ = archive.IsAt(dir_ / "svvideo.zip");
      extracted_to_ = destination;
      EXPECT_TRUE(extracted_from_archive_) << "extracted before the archive is deleted";
      // Folder and name are joined without a separator, so the destination has to end in a slash,
      // as in ".selvora-staging/".
      for (auto& [name, bytes] : payload_) Place(destination + name, bytes);
      return extract_result_;
    };
    installation.fetch_signature = [this] { return signature_; };
    return installation;
  }

  // The installation with the real ZIP control instead of the stand-in.
  updater::Installation WithZipControl() {
    updater::Installation installation = MakeInstallation();
    // Replaces only the extraction; the signature, the keys and the host stay those of
    // MakeInstallation. `extracted_to_` and `extracted_from_archive_` are not set on this path.
    installation.extract = [this](const host::InputFile& archive, const std::string& destination) {
      return control_.DecompressFile(archive, destination);
    };
    return installation;
  }

  // The outcome of a complete download: bytes received and total size both equal the file's size.
  // The archive has to be in place first, because file_size throws when the file is missing.
  updater::DownloadOutcome Whole() const {
    auto size = static_cast<std::int32_t>(fs::file_size(dir_ / "svvideo.zip"));
    return {static_cast<double>(size), size};
  }

  HeadlessHost host_;
  zip::ZIP control_;
  TempDir dir_;
  // Empty means that no signature could be fetched, which is not the same as a signature with bad
  // content.
  std::optional<std::string> signature_;
  std::vector<std::pair<std::string, std::string>> payload_;
  // 1 is a successful extraction; a test sets 0 to make it fail.
  std::int32_t extract_result_ = 1;
  bool extracted_from_archive_ = false;
  std::string extracted_to_;
  static TempDir* keys_dir_;
  static MinisignKey* key_;
  // A valid key whose public half the installation is not given, so its signatures must be
  // refused.
  static MinisignKey* other_;
};

TempDir* InstallTest::keys_dir_ = nullptr;
MinisignKey* InstallTest::key_ = nullptr;
MinisignKey* InstallTest::other_ = nullptr;

// A missing file, section or value falls back to the default name, and so does a value that is not
// a plain file name. The path cases matter because the name is joined to {dir}: "../evil" would
// point outside it.
TEST(ApplicationName, ComesFromSystemIniWhenItIsAPlainFileName) {
  struct Case {
    const char* name;
    const char* ini;  // nullptr: no system.ini at all
    const char* expected;
  } cases[] = {
      {"no system.ini", nullptr, "Selvora"},
      {"no such section", "[other]\n文件名=App\n", "Selvora"},
      {"the name", "[软件名称]\n文件名=App\n", "App"},
      {"trimmed, quoted", "[软件名称]\n  文件名 =  \"My App\"  \n", "My App"},
      {"first of two", "[软件名称]\n文件名=First\n文件名=Second\n", "First"},
      {"empty value", "[软件名称]\n文件名=\n", "Selvora"},
      {"climbs out", "[软件名称]\n文件名=../evil\n", "Selvora"},
      {"a path", "[软件名称]\n文件名=/usr/bin/evil\n", "Selvora"},
      {"backslash path", "[软件名称]\n文件名=..\\evil\n", "Selvora"},
      {"dot dot", "[软件名称]\n文件名=..\n", "Selvora"},
      {"dot", "[软件名称]\n文件名=.\n", "Selvora"},
      {"control character", "[软件名称]\n文件名=A\tB\n", "Selvora"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // With a null ini not even the data folder is created, which is different from a file that
    // lacks the section.
    if (c.ini) {
      fs::create_directories(dir.path() / "data");
      WriteFile(dir / "data/system.ini", c.ini);
    }
    EXPECT_EQ(updater::ApplicationName(dir.str()), c.expected);
  }
}

// The plain successful run: staged extraction, swap, clean-up of staging folder, archive and
// signature file, one message, then the relaunch.
TEST_F(InstallTest, WithoutSystemIniTheDefaultApplicationIsReplacedAndRestarted) {
  Place(dir_ / "Selvora", Standin("1"));
  PrepareArchive(*key_);
  payload_ = {{"Selvora", Standin("2")}, {"readme.txt", "new"}};
  EXPECT_EQ(updater::RunInstallation(MakeInstallation(), Whole()), 0);

  EXPECT_TRUE(extracted_from_archive_);
  EXPECT_EQ(extracted_to_, dir_ / ".selvora-staging/") << "extracted aside, then swapped in";
  EXPECT_FALSE(fs::exists(dir_ / ".selvora-staging"));
  EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip"));
  EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip.minisig"));
  EXPECT_EQ(VersionOf(dir_ / "Selvora"), "2");
  ASSERT_EQ(host_.messages().size(), 1u);
  EXPECT_EQ(host_.messages()[0].caption, "恭喜");
  EXPECT_EQ(host_.messages()[0].text, "更新成功！确定后返回程序！");
  // The relaunched program is a separate process and may write its log after RunInstallation has
  // returned, hence the wait.
  ASSERT_TRUE(WaitFor([&] { return !LogLines(dir_ / "standin.log").empty(); }));
  EXPECT_EQ(LogLines(dir_ / "standin.log"), std::vector<std::string>{"started 2"});
}

TEST_F(InstallTest, TheZipControlReplacesTheApplicationWhichStaysExecutable) {
  Place(dir_ / "Selvora", Standin("1"));
  fs::create_directories(dir_.path() / "data");
  WriteFile(dir_ / "data/system.ini", "[软件名称]\n文件名=Selvora\n");
  TempDir payload;
  Place(payload / "Selvora", Standin("2"));
  fs::create_directories(payload.path() / "data");
  WriteFile(payload / "data/readme.txt", "new data");
  // zip runs inside the payload folder so that the entries get relative names such as
  // "data/readme.txt", which then land directly under the destination.
  ASSERT_TRUE(Shell("cd " + ShellQuote(payload.str()) + " && zip -q -r " +
                    ShellQuote(dir_ / "svvideo.zip") + " Selvora data"));
  ASSERT_TRUE(key_->Sign(dir_ / "svvideo.zip", keys_dir_->str() + "/sig"));
  signature_ = ReadFile(keys_dir_->str() + "/sig");

  updater::Installation installation = WithZipControl();
  EXPECT_EQ(updater::RunInstallation(installation, Whole()), 0);
  EXPECT_EQ(VersionOf(dir_ / "Selvora"), "2");
  EXPECT_EQ(ReadFile(dir_ / "data/readme.txt"), "new data");
  // The archive has a data folder but no system.ini in it. The file surviving shows that the
  // folder is merged into the old one and not replaced as a whole.
  EXPECT_EQ(ReadFile(dir_ / "data/system.ini"), "[软件名称]\n文件名=Selvora\n");
  EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip"));
  // A start in the log also proves that the execute permission survived packing, extraction and
  // the swap.
  ASSERT_TRUE(WaitFor([&] { return !LogLines(dir_ / "standin.log").empty(); }));
  EXPECT_EQ(LogLines(dir_ / "standin.log"), std::vector<std::string>{"started 2"});
}

TEST_F(InstallTest, TheRunningApplicationIsEndedBeforeItIsReplaced) {
  fs::create_directories(dir_.path() / "data");
  WriteFile(dir_ / "data/system.ini", "[软件名称]\n文件名=App\n");
  Place(dir_ / "App", Standin("1"));
  // system.ini names App, so the file under the default name has to stay untouched; it is compared
  // again at the end.
  Place(dir_ / "Selvora", "not the application this time");
  StartRunning("App");
  // The same program elsewhere is not ours to end.
  TempDir elsewhere;
  Place(elsewhere / "App", Standin("elsewhere"));
  // The copy elsewhere has its own stay file, so removing the one in {dir} later does not end it.
  WriteFile(elsewhere / "standin.stay", "");
  ASSERT_TRUE(host::RunProgram({elsewhere / "App"}, host::kShowHidden, false));
  ASSERT_TRUE(WaitFor([&] { return host::IsProgramRunning(elsewhere / "App"); }));

  PrepareArchive(*key_);
  payload_ = {{"App", Standin("2")}};
  updater::Installation installation = MakeInstallation();
  // Keeps the usual extractor so that the wrapper below only adds a check in front of it.
  updater::Extractor extract = installation.extract;
  installation.extract = [&](const host::InputFile& archive, const std::string& destination) {
    EXPECT_TRUE(host::IsProgramRunning(dir_ / "App")) << "it runs on while the update is staged";
    return extract(archive, destination);
  };
  bool ended_before_swap = false;
  // The hook is told each step by name. At this one the old program must be gone while the swap is
  // still to come, so the state is noted here and checked after the run.
  installation.after_step = [&](std::string_view step) {
    if (step != "application ended") return;
    ended_before_swap = !host::IsProgramRunning(dir_ / "App");
    fs::remove(dir_ / "standin.stay");  // the relaunched copy ends by itself
  };
  EXPECT_EQ(updater::RunInstallation(installation, Whole()), 0);
  EXPECT_TRUE(ended_before_swap);
  ASSERT_TRUE(WaitFor([&] { return !LogLines(dir_ / "standin.log").empty(); }));
  // The log was cleared after the first start, so one line means one relaunch, and it is the new
  // version.
  EXPECT_EQ(LogLines(dir_ / "standin.log"), std::vector<std::string>{"started 2"});
  EXPECT_EQ(ReadFile(dir_ / "Selvora"), "not the application this time");
  EXPECT_TRUE(host::IsProgramRunning(elsewhere / "App"));
  // This copy lies outside dir_, which is all that the fixture's destructor looks after, so it is
  // ended here.
  fs::remove(elsewhere / "standin.stay");
  host::KillProcessesOf(elsewhere / "App", 5s);
}

TEST_F(InstallTest, TheSuccessMessageComesBeforeTheRelaunch) {
  Place(dir_ / "Selvora", Standin("1"));
  PrepareArchive(*key_);
  payload_ = {{"Selvora", Standin("2")}};
  // Starts as true so that the test also fails if the message, and with it the callback, never
  // comes.
  bool started_before_answer = true;
  host_.on_message = [&](const HeadlessHost::Message&) {
    // The user has not answered yet: give a started program time to show.
    std::this_thread::sleep_for(200ms);
    // Runs inside ShowMessage, before it returns. A log file at this point would mean that the
    // program was started while the message was still unanswered.
    started_before_answer = fs::exists(dir_ / "standin.log");
  };
  EXPECT_EQ(updater::RunInstallation(MakeInstallation(), Whole()), 0);
  EXPECT_FALSE(started_before_answer);
  EXPECT_TRUE(WaitFor([&] { return fs::exists(dir_ / "standin.log"); }));
}

TEST_F(InstallTest, AFailedExtractionLeavesTheOldApplicationAndDeletesTheArchive) {
  Place(dir_ / "Selvora", Standin("1"));
  PrepareArchive(*key_);
  payload_ = {{"Selvora", Standin("2")}};  // an entry before it failed
  // The payload is written first and the failure reported after it, as when a later entry of an
  // archive is broken. The new program therefore exists in the staging folder and must not reach
  // {dir}.
  extract_result_ = 0;
  EXPECT_EQ(updater::RunInstallation(MakeInstallation(), Whole()), 1);
  EXPECT_EQ(VersionOf(dir_ / "Selvora"), "1");
  EXPECT_FALSE(fs::exists(dir_ / ".selvora-staging"));
  EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip"));
  ASSERT_EQ(host_.messages().size(), 1u);
  EXPECT_EQ(host_.messages()[0].caption, "更新失败");
  EXPECT_EQ(host_.messages()[0].text, "更新未完成，请联系管理员获取最新版本软件包");
  // It was not running: the old one is started.
  ASSERT_TRUE(WaitFor([&] { return !LogLines(dir_ / "standin.log").empty(); }));
  EXPECT_EQ(LogLines(dir_ / "standin.log"), std::vector<std::string>{"started 1"});
}

TEST_F(InstallTest, EveryUnmetConditionLeavesTheApplicationAsItWas) {
  struct Case {
    const char* name;
    // Spoils one thing in a setup that would otherwise install, so a refusal can be put down to
    // that one condition. The outcome is measured before this runs, so it describes the unspoiled
    // archive.
    std::function<void(InstallTest&, updater::Installation&, updater::DownloadOutcome&)> spoil;
  } cases[] = {
      {"fewer bytes received than announced",
       [](InstallTest&, updater::Installation&, updater::DownloadOutcome& o) { --o.done_length; }},
      {"file shorter than announced",
       [](InstallTest&, updater::Installation&, updater::DownloadOutcome& o) {
         // Both numbers grow together and still agree with each other, so only a comparison with
         // the real size of the file can find the gap.
         o.total_size += 1;
         o.done_length += 1;
       }},
      {"no total size learned",
       [](InstallTest&, updater::Installation&, updater::DownloadOutcome& o) {
         // Zero received of zero announced would pass a plain comparison of the two, so an unknown
         // total has to be refused by itself.
         o = {0.0, 0};
       }},
      {"no archive at all", [](InstallTest& t, updater::Installation&,
                               updater::DownloadOutcome&) { fs::remove(t.dir_ / "svvideo.zip"); }},
      {"no signature file", [](InstallTest& t, updater::Installation&,
                               updater::DownloadOutcome&) { t.signature_.reset(); }},
      {"signed by another key", [](InstallTest& t, updater::Installation&,
                                   updater::DownloadOutcome&) { t.PrepareArchive(*other_); }},
      {"archive altered after signing",
       [](InstallTest& t, updater::Installation&, updater::DownloadOutcome&) {
         std::string bytes = ReadFile(t.dir_ / "svvideo.zip");
         // One flipped bit leaves the length as it was, so the sizes still match and the signature
         // alone can tell.
         bytes[5] ^= 1;
         WriteFile(t.dir_ / "svvideo.zip", bytes);
       }},
      {"malformed signature",
       [](InstallTest& t, updater::Installation&, updater::DownloadOutcome&) {
         t.signature_ = "untrusted comment: nothing\n";
       }},
      {"built without a key", [](InstallTest&, updater::Installation& i,
                                 updater::DownloadOutcome&) { i.public_keys.clear(); }},
  };
  // Kept to compare the installed file byte for byte, which is stricter than asking for its
  // version.
  const std::string old_application = Standin("1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a fresh {dir}, with the application running.
    InstallTest& t = *this;
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path() / "data");
    WriteFile(dir_ / "data/system.ini", "[软件名称]\n文件名=Selvora\n");
    Place(dir_ / "Selvora", old_application);
    StartRunning("Selvora");
    t.PrepareArchive(*key_);
    // Puts a signature file beside the archive, so that the check below has something to find if a
    // refusal left it behind.
    WriteFile(dir_ / "svvideo.zip.minisig", "fetched");
    payload_ = {{"Selvora", Standin("2")}};
    extracted_to_.clear();
    updater::Installation installation = MakeInstallation();
    updater::DownloadOutcome outcome = Whole();
    c.spoil(t, installation, outcome);
    // The host lives through the whole loop and keeps the messages of earlier cases, so each case
    // is measured by the growth of the list.
    std::size_t before = host_.messages().size();

    EXPECT_EQ(updater::RunInstallation(installation, outcome), 1);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole programs.
    EXPECT_TRUE(ReadFile(dir_ / "Selvora") == old_application)
        << "the application changed, now " << VersionOf(dir_ / "Selvora");
    // The conditions are checked before the application is ended, so a refused update does not
    // interrupt its user.
    EXPECT_TRUE(host::IsProgramRunning(dir_ / "Selvora")) << "the application was not ended";
    EXPECT_TRUE(extracted_to_.empty()) << "nothing was extracted";
    EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip"));
    EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip.minisig"));
    ASSERT_EQ(host_.messages().size(), before + 1);
    EXPECT_EQ(host_.messages().back().caption, "更新失败");
    EXPECT_EQ(host_.messages().back().text,
              "更新包不完整或校验失败，程序未作任何改动。请联系管理员获取最新版本软件包");
    // Ended before the next case removes the folder; otherwise the old process would go on running
    // after its file was deleted.
    fs::remove(dir_ / "standin.stay");
    host::KillProcessesOf(dir_ / "Selvora", 5s);
  }
}

// A ZIP archive of `files` (name, bytes) at `path`, made with zip.
void Zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files) {
  // The files are written to a folder of their own and named one by one to zip. `path` has to be
  // absolute, because the command changes into that folder first. The assertion returns from this
  // function only, not from the calling test.
  TempDir payload;
  std::string names;
  for (auto& [name, bytes] : files) {
    WriteFile(payload / name, bytes);
    fs::permissions(payload / name, fs::perms::owner_all);
    names += " " + ShellQuote(name);
  }
  ASSERT_TRUE(Shell("cd " + ShellQuote(payload.str()) + " && zip -q " + ShellQuote(path) + names));
}

// The swap happens between the check and the extraction. The run still succeeds and installs
// version 2, because extraction reads the archive that was opened and checked and does not look up
// the name again.
TEST_F(InstallTest, WhatIsPutAtTheArchivesNameAfterItsCheckIsNotInstalled) {
  struct Case {
    const char* name;
    std::function<void(const std::string& archive, const std::string& evil)> swap;
  } cases[] = {
      {"another file renamed over it",
       [](const std::string& archive, const std::string& evil) { fs::rename(evil, archive); }},
      {"the name deleted and made anew",
       [](const std::string& archive, const std::string& evil) {
         fs::remove(archive);
         fs::copy_file(evil, archive);
       }},
      {"a link in its place",
       [](const std::string& archive, const std::string& evil) {
         fs::remove(archive);
         fs::create_symlink(evil, archive);
       }},
  };
  TempDir attacker;
  const std::string evil = attacker / "evil.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    Place(dir_ / "Selvora", Standin("1"));
    Zip(dir_ / "svvideo.zip", {{"Selvora", Standin("2")}});
    ASSERT_TRUE(key_->Sign(dir_ / "svvideo.zip", keys_dir_->str() + "/sig"));
    signature_ = ReadFile(keys_dir_->str() + "/sig");
    // zip adds to an archive that already exists, and two of the swaps leave this file in place,
    // so it is made from nothing for each case.
    fs::remove(evil);
    Zip(evil, {{"Selvora", Standin("evil")}, {"planted", "x"}});
    // Read before the run, since the renaming case leaves nothing at this path.
    const std::string evil_bytes = ReadFile(evil);

    updater::Installation installation = WithZipControl();
    int hooks = 0;
    installation.after_verification = [&] {
      ++hooks;
      c.swap(dir_ / "svvideo.zip", evil);
    };
    EXPECT_EQ(updater::RunInstallation(installation, Whole()), 0);
    // Shows that the swap really took place, and once; without it the checks below would pass for
    // an ordinary installation.
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(VersionOf(dir_ / "Selvora"), "2");
    // This entry is only in the swapped archive, so it would betray even a partial extraction from
    // it.
    EXPECT_FALSE(fs::exists(dir_ / "planted"));
    // What stands at the name now is not the checked archive: not deleted.
    EXPECT_EQ(ReadFile(dir_ / "svvideo.zip"), evil_bytes);
    ASSERT_TRUE(WaitFor([&] { return !LogLines(dir_ / "standin.log").empty(); }));
    EXPECT_EQ(LogLines(dir_ / "standin.log"), std::vector<std::string>{"started 2"});
    // A relaunched copy must not outlive its case, because the next one clears the folder and
    // waits for a log of its own.
    host::KillProcessesOf(dir_ / "Selvora", 5s);
  }
}

TEST_F(InstallTest, AnythingButARegularFileAtTheArchivesNameIsRefusedAndLeftAlone) {
  TempDir elsewhere;
  const std::string signed_archive = elsewhere / "signed.zip";
  Zip(signed_archive, {{"Selvora", Standin("2")}});
  ASSERT_TRUE(key_->Sign(signed_archive, keys_dir_->str() + "/sig"));
  // Taken from the archive behind the link, so in the link case size and signature are both right
  // and the kind of file is the only ground for refusal.
  const auto size = static_cast<std::int32_t>(fs::file_size(signed_archive));
  struct Case {
    const char* name;
    std::function<void(const std::string& archive)> place;
    // Copied to archive_is_ours. With false, the file at the name is somebody else's, so it is
    // neither installed nor deleted.
    bool ours;
  } cases[] = {
      // Signed and complete, but only through the link.
      {"a link to a signed archive",
       [&](const std::string& archive) { fs::create_symlink(signed_archive, archive); }, true},
      {"a folder", [](const std::string& archive) { fs::create_directory(archive); }, true},
      {"a left-over that was not taken over",
       [](const std::string& archive) { WriteFile(archive, "PK\x03\x04 someone's"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    Place(dir_ / "Selvora", Standin("1"));
    c.place(dir_ / "svvideo.zip");
    signature_ = ReadFile(keys_dir_->str() + "/sig");
    updater::Installation installation = MakeInstallation();
    installation.archive_is_ours = c.ours;
    extracted_to_.clear();
    EXPECT_EQ(updater::RunInstallation(installation, {static_cast<double>(size), size}), 1);
    EXPECT_TRUE(extracted_to_.empty()) << "nothing was extracted";
    EXPECT_TRUE(ReadFile(dir_ / "Selvora") == Standin("1"));
    // symlink_status looks at the name itself and does not follow a link, so this asks whether the
    // entry still stands there, whatever it points to.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / "svvideo.zip")));
    EXPECT_EQ(host_.messages().back().text, updater::kRefusedText);
  }
  // Refusing the link must not delete the file it leads to.
  EXPECT_TRUE(fs::exists(signed_archive));
}

// Something at data/system.ini that is no regular file: the application's
// name is unknown, so nothing is ended, replaced or started, and the user
// is told which file it is; a FIFO is never waited on.
TEST_F(InstallTest, AConfigurationThatIsNoRegularFileEndsTheRunTouchingNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::string& ini)> make;
  } cases[] = {
      {"a FIFO", [](const std::string& ini) { ASSERT_TRUE(Shell("mkfifo " + ShellQuote(ini))); }},
      {"a folder", [](const std::string& ini) { fs::create_directory(ini); }},
      {"a link leading nowhere",
       [](const std::string& ini) { fs::create_symlink(ini + ".gone", ini); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path() / "data");
    Place(dir_ / "Selvora", Standin("1"));
    const std::string ini = updater::ConfigPath(dir_.str());
    ASSERT_EQ(ini, dir_ / "data/system.ini");
    c.make(ini);
    // No value at all, unlike the default name returned when system.ini is missing. A guess here
    // could end or replace the wrong program.
    EXPECT_EQ(updater::ApplicationName(dir_.str()), std::nullopt);
    const std::string told = updater::NamingPath(updater::kUnreadableConfigText, ini);

    // Archive, signature and payload are all in order, so the unreadable configuration is the only
    // reason for the refusal.
    PrepareArchive(*key_);
    payload_ = {{"Selvora", Standin("2")}};
    extracted_to_.clear();
    EXPECT_EQ(updater::RunInstallation(MakeInstallation(), Whole()), 1);
    EXPECT_TRUE(extracted_to_.empty()) << "nothing was extracted";
    EXPECT_TRUE(ReadFile(dir_ / "Selvora") == Standin("1"));
    EXPECT_EQ(host_.messages().back().caption, updater::kFailureCaption);
    EXPECT_EQ(host_.messages().back().text, told);

    // The release on record already: nothing to start either.
    EXPECT_EQ(updater::EndUpToDate(MakeInstallation()), 1);
    EXPECT_EQ(host_.messages().back().text, told);
    // Checked after both calls, so it covers the installation as well as the up-to-date path.
    EXPECT_FALSE(fs::exists(dir_ / "standin.log")) << "something was started";
  }
}

TEST_F(InstallTest, ADamagedRecordRefusesTheUpdateNamingTheRecord) {
  struct Case {
    const char* name;
    std::function<void(const std::string& record)> make;
  } cases[] = {
      {"a FIFO", [](const std::string& r) { ASSERT_TRUE(Shell("mkfifo " + ShellQuote(r))); }},
      {"empty", [](const std::string& r) { WriteFile(r, ""); }},
      {"two versions", [](const std::string& r) { WriteFile(r, "version=1\nversion=2\n"); }},
      {"a folder", [](const std::string& r) { fs::create_directory(r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path() / "data");
    Place(dir_ / "Selvora", Standin("1"));
    const std::string record = updater::RecordPath(dir_.str());
    c.make(record);
    const std::string told = updater::NamingPath(updater::kDamagedRecordText, record);
    // The message has to carry the full path, so that the user can find the file in question.
    EXPECT_NE(told.find(dir_ / "data/selvora-installed.txt"), std::string::npos) << told;

    PrepareArchive(*key_);
    // The first look at the signature already reports the damage. The installation below has to
    // reach the same refusal by itself, since it is called here without acting on that answer.
    EXPECT_EQ(updater::LookAtSignature(dir_.str(), key_->Line(), signature_),
              updater::FirstLook::kDamagedRecord);
    payload_ = {{"Selvora", Standin("2")}};
    extracted_to_.clear();
    EXPECT_EQ(updater::RunInstallation(MakeInstallation(), Whole()), 1);
    EXPECT_TRUE(extracted_to_.empty()) << "nothing was extracted";
    EXPECT_TRUE(ReadFile(dir_ / "Selvora") == Standin("1"));
    EXPECT_EQ(host_.messages().back().text, told);
  }
}

// data is the user's link to a folder beside the application's: one signed
// update leaves it a link, the user's files in it kept, the new ones and
// the record of the release in its target, where the next run reads it.
TEST_F(InstallTest, AnUpdateKeepsALinkedDataFolderAndItsFiles) {
  TempDir userdata;
  // The name is read through the link. A linked folder is accepted as long as system.ini in it is
  // a regular file, unlike the dangling link in the test above.
  WriteFile(userdata / "system.ini", "[软件名称]\n文件名=App\n");
  WriteFile(userdata / "config.ini", "the user's settings");
  // The release on record is older than the one signed below, 100 against 200, so the update
  // counts as new and the record has to move forward.
  WriteFile(userdata / "selvora-installed.txt", "signed=100\n");
  fs::create_directory_symlink(userdata.path(), dir_.path() / "data");
  Place(dir_ / "App", Standin("1"));
  TempDir payload;
  Place(payload / "App", Standin("2"));
  fs::create_directories(payload.path() / "data");
  WriteFile(payload / "data/readme.txt", "new data");
  ASSERT_TRUE(Shell("cd " + ShellQuote(payload.str()) + " && zip -q -r " +
                    ShellQuote(dir_ / "svvideo.zip") + " App data"));
  // The timestamp in the trusted comment is covered by the signature. It is the number that ends
  // up in the record, as "signed=200".
  ASSERT_TRUE(key_->Sign(dir_ / "svvideo.zip", keys_dir_->str() + "/sig",
                         "-t " + ShellQuote("timestamp:200")));
  signature_ = ReadFile(keys_dir_->str() + "/sig");

  updater::Installation installation = WithZipControl();
  EXPECT_EQ(updater::RunInstallation(installation, Whole()), 0);
  // Moving the staged data folder over the name would have replaced the link by a real folder and
  // cut the user's files off.
  EXPECT_EQ(fs::read_symlink(dir_.path() / "data"), userdata.path());
  EXPECT_EQ(ReadFile(userdata / "readme.txt"), "new data");
  // Not part of the archive, so it has to come through unchanged.
  EXPECT_EQ(ReadFile(userdata / "config.ini"), "the user's settings");
  // Read in the link's target: the new record replaced the old line and was not added to it.
  EXPECT_EQ(ReadFile(userdata / "selvora-installed.txt"), "signed=200\n");
  EXPECT_EQ(VersionOf(dir_ / "App"), "2");
  ASSERT_TRUE(WaitFor([&] { return !LogLines(dir_ / "standin.log").empty(); }));
  EXPECT_EQ(LogLines(dir_ / "standin.log"), std::vector<std::string>{"started 2"});
}

}  // namespace
}  // namespace updater_test
