// Whole runs of selvora-updater (the test copy: fixture key, port of its own)
// in a temporary application folder: against nginx with the console host, and
// under Xvfb with the GTK host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "downlib/download.h"
#include "host/child_process.h"
#include "host/process.h"
#include "tests/support/test_certificates.h"
#include "tests/updater/headless_host.h"
#include "tests/updater/test_files.h"
#include "updater/install.h"
#include "zip/zip_control.h"

namespace updater_test {
namespace {

using namespace std::chrono_literals;

const std::string kFixtures = SELVORA_TEST_FIXTURES;
constexpr int kPort = SELVORA_TEST_UPDATE_PORT;

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// nginx serving `root` on 127.0.0.1 at the test copy's port, from a
// configuration of its own in a temporary prefix.
class Nginx {
 public:
  // With tls, the port speaks https (directives then name the certificate).
  // `logged`: requests are written to access.log in its prefix (Requests()).
  explicit Nginx(const std::string& root, const std::string& directives = "", bool tls = false,
                 bool logged = false) {
    const std::string p = prefix_.str();
    WriteFile(prefix_ / "nginx.conf",
              "daemon off;\n"
              "master_process off;\n"
              "pid " +
                  p +
                  "/nginx.pid;\n"
                  "error_log " +
                  p +
                  "/error.log;\n"
                  "events { worker_connections 64; }\n"
                  "http {\n"
                  "  access_log " +
                  (logged ? p + "/access.log" : std::string("off")) +
                  ";\n"
                  "  default_type application/octet-stream;\n"
                  "  client_body_temp_path " +
                  p +
                  "/body;\n"
                  "  proxy_temp_path " +
                  p +
                  "/proxy;\n"
                  "  fastcgi_temp_path " +
                  p +
                  "/fastcgi;\n"
                  "  uwsgi_temp_path " +
                  p +
                  "/uwsgi;\n"
                  "  scgi_temp_path " +
                  p +
                  "/scgi;\n"
                  "  server { listen 127.0.0.1:" +
                  std::to_string(kPort) + (tls ? " ssl" : "") + "; root " + root + "; " +
                  directives +
                  " }\n"
                  "}\n");
    // In the foreground and as one process (a worker would outlive a master
    // killed with the test), a child of the test. The pid file comes once
    // the port is bound.
    process_ = host::ChildProcess::Start(
        {"nginx", "-p", prefix_.str(), "-c", prefix_ / "nginx.conf", "-e", prefix_ / "error.log"},
        {.error = prefix_ / "start.log"});
    started_ = process_ && WaitFor([&] {
                 return fs::exists(prefix_ / "nginx.pid") || process_->Wait(0ms).has_value();
               }) &&
               !process_->Wait(0ms);
  }
  ~Nginx() {
    // Generous: the next case binds the same port, and a loaded machine has
    // been seen to take more than 10 s over the stop.
    if (process_) process_->Stop(60s);
  }
  bool started() const { return started_; }
  std::string why() const { return ReadFile(prefix_ / "start.log"); }
  // The paths requested so far, in order (nginx writes a line as it answers).
  std::vector<std::string> Requests() const {
    std::vector<std::string> paths;
    std::ifstream log(prefix_ / "access.log");
    for (std::string line; std::getline(log, line);) {
      std::size_t start = line.find("\"GET ");
      if (start == std::string::npos) continue;
      start += 5;
      paths.push_back(line.substr(start, line.find(' ', start) - start));
    }
    return paths;
  }
  // The access log as written (the combined format: request, status, bytes).
  std::string Log() const { return ReadFile(prefix_ / "access.log"); }

 private:
  TempDir prefix_;
  std::optional<host::ChildProcess> process_;
  bool started_ = false;
};

// An X server of its own on a free display. -noreset: by default the server
// resets whenever its last client leaves, and a client connecting meanwhile
// (the updater, while a polling xdotool has just disconnected) is turned away.
class Xvfb {
 public:
  // It writes the display's number (and a line end) once it accepts clients.
  Xvfb() {
    process_ = host::ChildProcess::Start(
        {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "1024x768x24"},
        {.output = dir_ / "display"});
    if (!process_) return;
    WaitFor([&] {
      const std::string text = ReadFile(dir_ / "display");
      return (!text.empty() && text.back() == '\n') || process_->Wait(0ms).has_value();
    });
    display_ = ":" + Trimmed(ReadFile(dir_ / "display"));
  }
  // Asked first: an X server killed outright leaves its lock and socket behind.
  ~Xvfb() {
    if (process_) process_->Stop(10s);
  }
  bool started() const { return display_.size() > 1; }
  const std::string& display() const { return display_; }

 private:
  TempDir dir_;
  std::optional<host::ChildProcess> process_;
  std::string display_;
};

class UpdaterRun : public ::testing::Test {
 public:
  UpdaterRun() {
    fs::copy_file(SELVORA_TEST_UPDATER, dir_ / "selvora-updater");
    Place(dir_ / "Selvora", Standin("1"));
  }
  ~UpdaterRun() override {
    fs::remove(dir_ / "standin.stay");
    host::KillProcessesOf(dir_ / "selvora-updater", 5s);
    host::KillProcessesOf(dir_ / "Selvora", 5s);
  }

  static std::string Standin(const std::string& version) {
    return ReadFile(SELVORA_STANDIN) + "\nversion=" + version + "\n";
  }
  static void Place(const std::string& path, const std::string& bytes) {
    WriteFile(path, bytes);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // Puts the update on the server: the archive of `files`, signed by `key`
  // (with the trusted comment `comment` unless it is empty).
  void Publish(const std::vector<std::pair<std::string, std::string>>& files,
               const std::string& secret_key, const std::string& comment = "") {
    TempDir payload;
    std::string names;
    for (auto& [name, bytes] : files) {
      Place(payload / name, bytes);
      names += " " + ShellQuote(name);
    }
    ASSERT_TRUE(Shell("cd " + ShellQuote(payload.str()) + " && zip -q " +
                      ShellQuote(server_ / "svvideo.zip") + names));
    fs::permissions(server_.path(), fs::perms::all);
    if (!secret_key.empty()) {
      std::string trusted = comment.empty() ? "" : " -t " + ShellQuote(comment);
      ASSERT_TRUE(Shell("minisign -S -s " + ShellQuote(secret_key) + trusted + " -m " +
                        ShellQuote(server_ / "svvideo.zip") + " >/dev/null 2>&1 </dev/null"));
    }
  }

  // Runs the updater to its end with the console host; its exit code. One
  // that has not ended after two minutes is ended, as timeout(1) would (124).
  // `environment`: more variables for it ("NAME=VALUE").
  int RunConsole(std::vector<std::string> environment = {}) {
    environment.push_back("SELVORA_HOST=console");
    std::optional<host::ChildProcess> run = StartUpdater(std::move(environment), log_ / "out");
    if (!run) return -1;
    return run->Wait(120s).value_or(124);
  }
  std::string Output() const { return ReadFile(log_ / "out"); }
  // The updater of {dir} started as a child of the test, with `environment`
  // ("NAME=VALUE") over the test's own; standard output and error go to `out`.
  std::optional<host::ChildProcess> StartUpdater(std::vector<std::string> environment,
                                                 const std::string& out) const {
    return host::ChildProcess::Start(
        {dir_ / "selvora-updater"},
        {.folder = dir_.str(), .environment = std::move(environment), .output = out, .error = out});
  }
  // Starts the updater in the background; ExitCode() tells its end later.
  [[nodiscard]] bool Launch(std::vector<std::string> environment) {
    updater_ = StartUpdater(std::move(environment), log_ / "out");
    return updater_.has_value();
  }
  std::optional<int> ExitCode(std::chrono::milliseconds bound = 60s) {
    return updater_ ? updater_->Wait(bound) : std::nullopt;
  }
  // The GTK host on `display`; the toolkit's own reports under
  // ThreadSanitizer are left out.
  static std::vector<std::string> GtkEnvironment(const std::string& display) {
    const char* tsan = std::getenv("TSAN_OPTIONS");
    return {"DISPLAY=" + display, "SELVORA_HOST=gtk", "NO_AT_BRIDGE=1",
            "TSAN_OPTIONS=" + std::string(tsan != nullptr ? tsan : "") +
                ":suppressions=" + kFixtures + "/gtk_tsan.supp"};
  }

  TempDir dir_;     // {dir}
  TempDir server_;  // the server's root
  TempDir log_;
  std::optional<host::ChildProcess> updater_;  // the one Launch started
};

TEST_F(UpdaterRun, ConsoleHostInstallsASignedUpdate) {
  Publish({{"Selvora", Standin("2")}, {"notes.txt", "new"}}, kFixtures + "/publisher.key");
  Nginx nginx(server_.str());
  ASSERT_TRUE(nginx.started()) << nginx.why();
  EXPECT_EQ(RunConsole(), 0) << Output();
  EXPECT_NE(Output().find("[恭喜] 更新成功！确定后返回程序！"), std::string::npos) << Output();
  EXPECT_EQ(VersionOf(dir_ / "Selvora"), "2");
  EXPECT_EQ(ReadFile(dir_ / "notes.txt"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip"));
  EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip.minisig"));
  EXPECT_TRUE(WaitFor([&] { return Trimmed(ReadFile(dir_ / "standin.log")) == "started 2"; }));
}

// The copy built with an https base URL (https://localhost:PORT/updates/):
// installs from a server whose certificate the trust store vouches for, and
// from no other, whatever the archive's signature.
TEST_F(UpdaterRun, ConsoleHostUpdatesFromAnHttpsBaseUrlOnlyWithAVerifiedServer) {
  std::string why;
  auto pki = testsupport::TestCertificates::Make(&why);
  ASSERT_TRUE(pki) << why;
  pki->TrustOnly();  // inherited by the updater
  fs::remove(dir_ / "selvora-updater");
  fs::copy_file(SELVORA_TEST_HTTPS_UPDATER, dir_ / "selvora-updater");
  Publish({{"Selvora", Standin("2")}}, kFixtures + "/publisher.key");
  auto serve = [&](const testsupport::ServerCertificate& cert) {
    return std::make_unique<Nginx>(server_.str(),
                                   "ssl_certificate " + cert.certificate.string() +
                                       "; ssl_certificate_key " + cert.key.string() +
                                       "; location /updates/ { alias " + server_.str() + "/; }",
                                   true);
  };
  {
    auto nginx = serve(pki->SelfSigned());
    ASSERT_TRUE(nginx->started()) << nginx->why();
    EXPECT_EQ(RunConsole(), 1) << Output();
    EXPECT_TRUE(ReadFile(dir_ / "Selvora") == Standin("1"));
    EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip"));
  }
  auto nginx = serve(pki->Good());
  ASSERT_TRUE(nginx->started()) << nginx->why();
  EXPECT_EQ(RunConsole(), 0) << Output();
  EXPECT_NE(Output().find("[恭喜] 更新成功！确定后返回程序！"), std::string::npos) << Output();
  EXPECT_EQ(VersionOf(dir_ / "Selvora"), "2");
  EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip"));
  EXPECT_TRUE(WaitFor([&] { return Trimmed(ReadFile(dir_ / "standin.log")) == "started 2"; }));
}

TEST_F(UpdaterRun, ConsoleHostRefusesEveryUnverifiedUpdate) {
  TempDir keys;
  MinisignKey stranger = MinisignKey::Generate(keys, "stranger");
  struct Case {
    const char* name;
    std::function<void(UpdaterRun&)> publish;
  } cases[] = {
      {"no signature on the server",
       [](UpdaterRun& t) {
         t.Publish({{"Selvora", Standin("evil")}}, "");
       }},
      {"signed by someone else",
       [&](UpdaterRun& t) {
         t.Publish({{"Selvora", Standin("evil")}}, stranger.secret_file);
       }},
      {"archive swapped after signing",
       [](UpdaterRun& t) {
         t.Publish({{"Selvora", Standin("2")}}, kFixtures + "/publisher.key");
         std::string signature = ReadFile(t.server_ / "svvideo.zip.minisig");
         fs::remove(t.server_ / "svvideo.zip");
         t.Publish({{"Selvora", Standin("evil")}}, "");
         WriteFile(t.server_ / "svvideo.zip.minisig", signature);
       }},
  };
  {
    Nginx nginx(server_.str());
    ASSERT_TRUE(nginx.started()) << nginx.why();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& entry : fs::directory_iterator(server_.path())) fs::remove(entry.path());
    c.publish(*this);
    Nginx nginx(server_.str());
    ASSERT_TRUE(nginx.started()) << nginx.why();
    EXPECT_EQ(RunConsole(), 1) << Output();
    EXPECT_NE(Output().find("[更新失败] 更新包不完整或校验失败，程序未作任何改动。"),
              std::string::npos)
        << Output();
    EXPECT_TRUE(ReadFile(dir_ / "Selvora") == Standin("1"))
        << "the application changed, now " << VersionOf(dir_ / "Selvora");
    EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip"));
    EXPECT_FALSE(fs::exists(dir_ / "standin.log")) << "nothing was started";
  }
}

TEST_F(UpdaterRun, TheInstalledReleaseIsRecordedAndNotFetchedAgain) {
  Publish({{"Selvora", Standin("2")}}, kFixtures + "/publisher.key", "version=2.3.1");
  Nginx nginx(server_.str(), "", false, true);
  ASSERT_TRUE(nginx.started()) << nginx.why();
  EXPECT_EQ(RunConsole(), 0) << Output();
  EXPECT_EQ(VersionOf(dir_ / "Selvora"), "2");
  EXPECT_EQ(ReadFile(dir_ / "data/selvora-installed.txt"), "version=2.3.1\n");
  ASSERT_TRUE(WaitFor([&] { return Trimmed(ReadFile(dir_ / "standin.log")) == "started 2"; }));
  // The application ended meanwhile: the same release again starts it, and
  // costs the signature alone.
  ASSERT_TRUE(host::KillProcessesOf(dir_ / "Selvora", 5s));
  fs::remove(dir_ / "standin.log");
  const std::vector<std::string> before = nginx.Requests();
  EXPECT_EQ(before, (std::vector<std::string>{"/svvideo.zip.minisig", "/svvideo.zip"}));
  EXPECT_EQ(RunConsole(), 0) << Output();
  EXPECT_NE(Output().find("[升级程序] 已是最新版本"), std::string::npos) << Output();
  EXPECT_EQ(Output().find("更新成功"), std::string::npos) << Output();
  std::vector<std::string> after = nginx.Requests();
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before.size()));
  EXPECT_EQ(after, std::vector<std::string>{"/svvideo.zip.minisig"});
  EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip.minisig"));
  EXPECT_TRUE(WaitFor([&] { return Trimmed(ReadFile(dir_ / "standin.log")) == "started 2"; }));
}

TEST_F(UpdaterRun, OlderAndUnplaceableReleasesAreRefusedUnfetched) {
  const std::string not_newer = "更新包不比已安装的版本新，程序未作任何改动。";
  struct Case {
    const char* name;
    const char* record;   // what the folder has installed; none: no record
    const char* comment;  // what the server offers
    bool installs;
    std::string told;  // the start of the refusal
  } cases[] = {
      {"an older version", "version=2.4\nsigned=100\n", "version=2.3.1 timestamp:200", false,
       not_newer},
      {"signed earlier, without versions", "signed=200\n", "timestamp:100\tfile:svvideo.zip", false,
       not_newer},
      {"unversioned after a versioned release", "version=2.3.1\n", "timestamp:900", false,
       not_newer},
      // Nothing could be recorded of it: it would install on every run.
      {"neither after a recorded release", "signed=200\n", "released today", false,
       updater::kUnnamedReleaseText},
      {"neither, no record yet", nullptr, "selvora update", false, updater::kUnnamedReleaseText},
      {"signed later, without versions", "signed=100\n", "timestamp:200\tfile:svvideo.zip", true,
       ""},
  };
  fs::create_directories(dir_.path() / "data");
  const std::string record = dir_ / "data/selvora-installed.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& entry : fs::directory_iterator(server_.path())) fs::remove(entry.path());
    Place(dir_ / "Selvora", Standin("1"));
    fs::remove(dir_ / "standin.log");
    fs::remove(record);
    if (c.record) WriteFile(record, c.record);
    Publish({{"Selvora", Standin("2")}}, kFixtures + "/publisher.key", c.comment);
    Nginx nginx(server_.str(), "", false, true);
    ASSERT_TRUE(nginx.started()) << nginx.why();
    if (c.installs) {
      EXPECT_EQ(RunConsole(), 0) << Output();
      EXPECT_EQ(VersionOf(dir_ / "Selvora"), "2");
      EXPECT_EQ(ReadFile(record), "signed=200\n");
      host::KillProcessesOf(dir_ / "Selvora", 5s);
      continue;
    }
    EXPECT_EQ(RunConsole(), 1) << Output();
    EXPECT_NE(Output().find("[更新失败] " + c.told), std::string::npos) << Output();
    EXPECT_TRUE(ReadFile(dir_ / "Selvora") == Standin("1"))
        << "the application changed, now " << VersionOf(dir_ / "Selvora");
    EXPECT_EQ(fs::exists(record) ? ReadFile(record) : "(none)", c.record ? c.record : "(none)");
    EXPECT_EQ(nginx.Requests(), std::vector<std::string>{"/svvideo.zip.minisig"});
    EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip.minisig"));
  }
}

// An installation stopped dead in the middle of its swap, or just after its
// commit; the next run, with the server down, puts the folder right before
// it does anything else.
TEST_F(UpdaterRun, TheNextRunFinishesOrUndoesAnInterruptedInstallation) {
  Publish({{"Selvora", Standin("2")}, {"notes.txt", "new"}}, kFixtures + "/publisher.key");
  const std::string key = Trimmed(ReadFile(kFixtures + "/publisher.pub"));
  struct Case {
    const char* stop_after;
    const char* version;  // what the next run leaves
  } cases[] = {{"place Selvora done", "1"}, {"commit", "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop_after);
    Place(dir_ / "Selvora", Standin("1"));
    fs::remove(dir_ / "notes.txt");
    fs::copy_file(server_ / "svvideo.zip", dir_ / "svvideo.zip",
                  fs::copy_options::overwrite_existing);
    const std::optional<int> code = host::RunInProcessCopy([&] {
      HeadlessHost host;
      zip::ZIP control;
      updater::Installation installation;
      installation.dir = dir_.str();
      installation.public_keys = key.substr(key.rfind('\n') + 1);
      installation.host = &host;
      installation.extract = [&](const host::InputFile& archive, const std::string& destination) {
        return control.DecompressFile(archive, destination);
      };
      const std::string signature = ReadFile(server_ / "svvideo.zip.minisig");
      installation.fetch_signature = [&] { return std::optional<std::string>(signature); };
      installation.after_step = [&](std::string_view step) {
        if (step == c.stop_after) std::_Exit(10);
      };
      auto size = static_cast<std::int64_t>(fs::file_size(dir_ / "svvideo.zip"));
      (void)updater::RunInstallation(installation, {static_cast<double>(size), size});
      return 11;
    });
    ASSERT_EQ(code, std::optional<int>(10)) << "not stopped";
    ASSERT_TRUE(fs::exists(dir_ / ".selvora-journal"));

    ASSERT_TRUE(Launch({"SELVORA_HOST=console"}));
    ASSERT_TRUE(WaitFor([&] { return Output().find("== 正在更新中.... ==") != std::string::npos; }))
        << Output();
    ASSERT_TRUE(updater_->Signal(host::ChildSignal::kTerminate));
    EXPECT_EQ(ExitCode(), 0) << Output();
    EXPECT_EQ(VersionOf(dir_ / "Selvora"), c.version) << Output();
    EXPECT_EQ(fs::exists(dir_ / "notes.txt"), std::string(c.version) == "2");
    for (const char* name : {".selvora-journal", ".selvora-staging", ".selvora-backup"}) {
      EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    }
  }
}

TEST_F(UpdaterRun, SigtermWhileDownloadingEndsWithoutInstalling) {
  std::string noise(300000, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  Publish({{"Selvora", Standin("2")}, {"noise", noise}}, kFixtures + "/publisher.key");
  Nginx nginx(server_.str(), "limit_rate 50k;");
  ASSERT_TRUE(nginx.started()) << nginx.why();
  ASSERT_TRUE(Launch({"SELVORA_HOST=console"}));
  // The bar has moved: the download is under way.
  const std::regex moving("\n[1-9][0-9]?%\n");
  ASSERT_TRUE(WaitFor([&] { return std::regex_search(Output(), moving); })) << Output();
  // The progress line, printed under the bar's.
  const std::regex line("\n[0-9.]+ KB / [0-9.]+ KB，[0-9.]+ KB/s，剩余约 [0-9]+秒\n");
  EXPECT_TRUE(WaitFor([&] { return std::regex_search(Output(), line); })) << Output();
  ASSERT_TRUE(updater_->Signal(host::ChildSignal::kTerminate));
  EXPECT_EQ(ExitCode(), 0) << Output();
  EXPECT_TRUE(ReadFile(dir_ / "Selvora") == Standin("1"));
  EXPECT_FALSE(fs::exists(dir_ / "standin.log"));
}

// The updater works on the folder it lies in: an argument must never start
// an update. --help and --version are answered, anything else refused with
// one line and exit 2; the folder is not touched and the server not asked.
TEST_F(UpdaterRun, ArgumentsAreAnsweredOrRefusedWithoutTouchingTheFolder) {
  Publish({{"Selvora", Standin("2")}}, kFixtures + "/publisher.key");
  Nginx nginx(server_.str(), "", false, true);
  ASSERT_TRUE(nginx.started()) << nginx.why();
  struct Case {
    const char* arguments;
    int code;
    std::string said;  // in the output
  } cases[] = {
      {"--help", 0, "usage: selvora-updater\n"},
      {"-h", 0, "\n  " + dir_.str() + "\n"},
      {"--version", 0, "selvora-updater 1.0\n"},
      {"--versio", 2, "selvora-updater: takes no arguments, not '--versio'"},
      {"--help --verbose", 2, "not '--verbose'"},
      {"update now", 2, "not 'update'"},
  };
  auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> before = names();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    Shell("cd " + ShellQuote(dir_.str()) + " && timeout 20 ./selvora-updater " + c.arguments +
          " </dev/null >" + ShellQuote(log_ / "out") + " 2>&1; echo $? >" +
          ShellQuote(log_ / "code"));
    EXPECT_EQ(std::stoi(Trimmed(ReadFile(log_ / "code"))), c.code) << Output();
    EXPECT_NE(Output().find(c.said), std::string::npos) << Output();
    EXPECT_EQ(names(), before) << "the folder was touched";
  }
  EXPECT_TRUE(nginx.Requests().empty());
}

// The application started again keeps running after the updater, with
// none of the updater's streams: a pipe from the updater ends with it.
TEST_F(UpdaterRun, TheRelaunchedApplicationHoldsNoneOfTheUpdatersStreams) {
  Publish({{"Selvora", Standin("2")}}, kFixtures + "/publisher.key");
  Nginx nginx(server_.str());
  ASSERT_TRUE(nginx.started()) << nginx.why();
  WriteFile(dir_ / "standin.stay", "");  // the new version stays up
  Shell("cd " + ShellQuote(dir_.str()) +
        " && (SELVORA_HOST=console timeout 120 ./selvora-updater </dev/null; echo $? >" +
        ShellQuote(log_ / "code") + ") 2>&1 | cat >" + ShellQuote(log_ / "out"));
  EXPECT_EQ(Trimmed(ReadFile(log_ / "code")), "0") << Output();
  EXPECT_TRUE(host::IsProgramRunning(dir_ / "Selvora"))
      << "the pipe ended only with the application";
  // Started, it may not have written its line yet.
  EXPECT_TRUE(WaitFor([&] { return Trimmed(ReadFile(dir_ / "standin.log")) == "started 2"; }));
}

// Files of the folder the updater reads that are FIFOs without a writer:
// an ordinary open would hold the updater there for good, with the folder
// locked. Each ends the run at once with its own message, nothing changed.
TEST_F(UpdaterRun, AFifoAmongTheFilesItReadsNeverHoldsTheUpdater) {
  Publish({{"Selvora", Standin("2")}}, kFixtures + "/publisher.key");
  Nginx nginx(server_.str());
  ASSERT_TRUE(nginx.started()) << nginx.why();
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"data/selvora-installed.txt", updater::kDamagedRecordText},
      {"data/system.ini", updater::kUnreadableConfigText},
      {".selvora-journal", updater::kDamagedJournalText},
  };
  fs::create_directories(dir_.path() / "data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(Shell("mkfifo " + ShellQuote(dir_ / c.file)));
    EXPECT_EQ(RunConsole(), 1) << Output();
    const std::string told = updater::NamingPath(c.text, dir_ / c.file);
    EXPECT_NE(Output().find("[更新失败] " + told), std::string::npos) << Output();
    EXPECT_TRUE(ReadFile(dir_ / "Selvora") == Standin("1"));
    EXPECT_FALSE(fs::exists(dir_ / "standin.log")) << "something was started";
    fs::remove(dir_ / c.file);
  }
}

// A server that trickles the archive: progress never stops, but at a rate
// that would take days. The run gives up once the download has averaged
// under 1 KiB/s over the span (shortened here), says why, and keeps the
// part it has with the record of its download for the next run.
TEST_F(UpdaterRun, ATrickleIsGivenUpWithItsReasonAndItsPartKept) {
  std::string noise(100000, '\0');
  std::mt19937 random(5);
  for (char& c : noise) c = static_cast<char>(random());
  Publish({{"Selvora", Standin("2")}, {"noise", noise}}, kFixtures + "/publisher.key");
  Nginx nginx(server_.str(), "location = /svvideo.zip { limit_rate 200; }");
  ASSERT_TRUE(nginx.started()) << nginx.why();
  EXPECT_EQ(RunConsole({"SELVORA_TEST_STALL_SECONDS=3"}), 1) << Output();
  EXPECT_NE(Output().find(std::string("[更新失败] ") + updater::kTooSlowText), std::string::npos)
      << Output();
  EXPECT_TRUE(fs::exists(dir_ / "svvideo.zip"));
  EXPECT_TRUE(fs::exists(downlib::ControlFilePath(dir_ / "svvideo.zip")));
  EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip.minisig"));
  EXPECT_TRUE(ReadFile(dir_ / "Selvora") == Standin("1"));
}

// Downloads part of the archive against a slow server and ends the run with
// SIGTERM; the partial archive and the record of its download stay.
class ResumedRun : public UpdaterRun {
 public:
  void PublishLarge() {
    std::string noise(300000, '\0');
    std::mt19937 random(11);
    for (char& c : noise) c = static_cast<char>(random());
    Publish({{"Selvora", Standin("2")}, {"noise", noise}}, kFixtures + "/publisher.key");
  }
  void StopPartWay() {
    Nginx nginx(server_.str(), "limit_rate 50k;");
    ASSERT_TRUE(nginx.started()) << nginx.why();
    ASSERT_TRUE(Launch({"SELVORA_HOST=console"}));
    const std::regex moving("\n[1-9][0-9]?%\n");
    ASSERT_TRUE(WaitFor([&] { return std::regex_search(Output(), moving); })) << Output();
    ASSERT_TRUE(updater_->Signal(host::ChildSignal::kTerminate));
    ASSERT_EQ(ExitCode(), 0) << Output();
    ASSERT_TRUE(fs::exists(archive_)) << Output();
    ASSERT_TRUE(fs::exists(record_)) << Output();
    EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip.minisig"));
    EXPECT_TRUE(ReadFile(dir_ / "Selvora") == Standin("1"));
    updater_.reset();
  }
  std::string ServerArchive() const { return ReadFile(server_ / "svvideo.zip"); }

  const std::string archive_ = dir_ / "svvideo.zip";
  const std::string record_ = downlib::ControlFilePath(archive_);
};

// The archive's answers in an access log, by status: 206 for a resumed part
// (a resumed download asks for the missing bytes from its first request on),
// 200 for a whole archive.
const std::regex kResumed("\"GET /svvideo.zip HTTP/1.1\" 206 ([0-9]+) ");
const std::regex kFresh("\"GET /svvideo.zip HTTP/1.1\" 200 ");
const std::regex kAnyAnswer("\"GET /svvideo.zip HTTP/1.1\" ([0-9]+) ");

TEST_F(ResumedRun, AStoppedDownloadIsResumedByTheNextRunAndInstalled) {
  PublishLarge();
  StopPartWay();
  if (HasFatalFailure()) return;
  const auto partial = fs::file_size(archive_);
  Nginx nginx(server_.str(), "", false, true);
  ASSERT_TRUE(nginx.started()) << nginx.why();
  EXPECT_EQ(RunConsole(), 0) << Output();
  // Only the part the first run did not have was sent again.
  std::smatch resumed;
  const std::string log = nginx.Log();
  ASSERT_TRUE(std::regex_search(log, resumed, kResumed)) << log;
  EXPECT_LT(std::stoull(resumed[1]), ServerArchive().size()) << log << "partial " << partial;
  // No whole archive was started and dropped: the first answer is a part.
  std::smatch first;
  ASSERT_TRUE(std::regex_search(log, first, kAnyAnswer)) << log;
  EXPECT_EQ(first[1], "206") << log;
  EXPECT_FALSE(std::regex_search(log, kFresh)) << log;
  EXPECT_EQ(VersionOf(dir_ / "Selvora"), "2") << Output();
  EXPECT_FALSE(fs::exists(archive_));
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(ResumedRun, AResumedArchiveTamperedOnTheServerIsDeletedAndFetchedAfresh) {
  PublishLarge();
  StopPartWay();
  if (HasFatalFailure()) return;
  // Other bytes of the same size and time: the server's validator is the same,
  // so the download resumes and the signature catches the mix.
  const std::string original = ServerArchive();
  WriteFile(server_ / "stamp", "");
  ASSERT_TRUE(Shell("touch -r " + ShellQuote(server_ / "svvideo.zip") + " " +
                    ShellQuote(server_ / "stamp")));
  std::string tampered(original.size(), '\0');
  std::mt19937 random(13);
  for (char& c : tampered) c = static_cast<char>(random());
  WriteFile(server_ / "svvideo.zip", tampered);
  ASSERT_TRUE(Shell("touch -r " + ShellQuote(server_ / "stamp") + " " +
                    ShellQuote(server_ / "svvideo.zip")));
  {
    Nginx nginx(server_.str(), "", false, true);
    ASSERT_TRUE(nginx.started()) << nginx.why();
    EXPECT_EQ(RunConsole(), 1) << Output();
    EXPECT_TRUE(std::regex_search(nginx.Log(), kResumed)) << nginx.Log();
  }
  EXPECT_TRUE(ReadFile(dir_ / "Selvora") == Standin("1"));
  EXPECT_FALSE(fs::exists(archive_));
  EXPECT_FALSE(fs::exists(record_));

  WriteFile(server_ / "svvideo.zip", original);
  Nginx nginx(server_.str(), "", false, true);
  ASSERT_TRUE(nginx.started()) << nginx.why();
  EXPECT_EQ(RunConsole(), 0) << Output();
  EXPECT_TRUE(std::regex_search(nginx.Log(), kFresh)) << nginx.Log();
  EXPECT_FALSE(std::regex_search(nginx.Log(), kResumed)) << nginx.Log();
  EXPECT_EQ(VersionOf(dir_ / "Selvora"), "2") << Output();
  EXPECT_FALSE(fs::exists(archive_));
  EXPECT_FALSE(fs::exists(record_));
}

// A record without its note slot (the layout of before the slot came, or a
// record cut back to its record part) is not one the engine goes on from:
// the run deletes the partial archive with it, fetches the archive whole and
// installs, every time.
TEST_F(ResumedRun, ARecordWithoutItsNoteSlotStartsTheDownloadOver) {
  PublishLarge();
  StopPartWay();
  if (HasFatalFailure()) return;
  std::string record = ReadFile(record_);
  ASSERT_GT(record.size(), 16u);
  std::uint32_t payload = 0;  // its length, at bytes 12 to 15
  for (int i = 0; i < 4; ++i) {
    payload |= static_cast<std::uint32_t>(static_cast<unsigned char>(record[12 + i])) << (8 * i);
  }
  ASSERT_LT(16 + payload + 4, record.size());
  WriteFile(record_, record.substr(0, 16 + payload + 4));
  Nginx nginx(server_.str(), "", false, true);
  ASSERT_TRUE(nginx.started()) << nginx.why();
  EXPECT_EQ(RunConsole(), 0) << Output();
  EXPECT_TRUE(std::regex_search(nginx.Log(), kFresh)) << nginx.Log();
  EXPECT_FALSE(std::regex_search(nginx.Log(), kResumed)) << nginx.Log();
  EXPECT_EQ(VersionOf(dir_ / "Selvora"), "2") << Output();
  EXPECT_FALSE(fs::exists(archive_));
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(UpdaterRun, GtkHostInstallsAfterTheUserConfirms) {
  Xvfb x;
  ASSERT_TRUE(x.started());
  Publish({{"Selvora", Standin("2")}}, kFixtures + "/publisher.key");
  Nginx nginx(server_.str());
  ASSERT_TRUE(nginx.started()) << nginx.why();
  const std::string display = "DISPLAY=" + x.display();
  ASSERT_TRUE(Launch(GtkEnvironment(x.display())));
  const std::string ids = log_ / "ids";
  ASSERT_TRUE(WaitFor([&] {
    return Shell(display + " xdotool search --name '^恭喜$' >" + ShellQuote(ids) +
                 " 2>/dev/null") ||
           ExitCode(0ms).has_value();
  })) << Output();
  ASSERT_FALSE(Trimmed(ReadFile(ids)).empty()) << Output();
  // The message waits for the user: replaced, not yet started, and both
  // windows are still there beside it.
  EXPECT_EQ(VersionOf(dir_ / "Selvora"), "2");
  EXPECT_FALSE(fs::exists(dir_ / "standin.log"));
  for (const char* caption : {"^升级程序$", "^正在更新中\\.\\.\\.\\.$"}) {
    EXPECT_TRUE(Shell(display + " xdotool search --onlyvisible --name " + ShellQuote(caption) +
                      " >/dev/null"))
        << caption;
  }
  std::string window = Trimmed(ReadFile(ids));
  window = window.substr(0, window.find('\n'));
  ASSERT_TRUE(Shell(display + " xdotool windowfocus --sync " + window + " key Return"));
  EXPECT_EQ(ExitCode(), 0) << Output();
  EXPECT_TRUE(WaitFor([&] { return Trimmed(ReadFile(dir_ / "standin.log")) == "started 2"; }));
}

TEST_F(UpdaterRun, GtkHostShowsBothWindowsWithTheirCaptions) {
  Xvfb x;
  ASSERT_TRUE(x.started());
  // No server: the updater keeps trying to connect, with both windows open.
  ASSERT_TRUE(Launch(GtkEnvironment(x.display())));
  for (const char* caption : {"^升级程序$", "^正在更新中\\.\\.\\.\\.$"}) {
    SCOPED_TRACE(caption);
    bool found = WaitFor(
        [&] {
          return Shell("DISPLAY=" + x.display() + " xdotool search --name " + ShellQuote(caption) +
                       " >/dev/null 2>&1") ||
                 !host::IsProgramRunning(dir_ / "selvora-updater");
        },
        60s);
    EXPECT_TRUE(found && host::IsProgramRunning(dir_ / "selvora-updater"))
        << ReadFile(log_ / "out");
  }
}

// Several updaters on one folder, and a folder changed under a running one.
// The test copy runs the program named by SELVORA_TEST_AFTER_VERIFICATION
// between the archive's check and its extraction; the hook below holds the
// updater there until the test lets it go, which stands in for the timing
// of an attack.
class ConcurrentRun : public UpdaterRun {
 public:
  ConcurrentRun() {
    WriteFile(hook_ / "hook",
              "#!/bin/sh\n"
              "echo reached >>" +
                  ShellQuote(hook_ / "reached") +
                  "\n"
                  "[ -e " +
                  ShellQuote(hook_ / "swap.zip") + " ] && mv " + ShellQuote(hook_ / "swap.zip") +
                  " " + ShellQuote(dir_ / "svvideo.zip") +
                  "\n"
                  // Held until the test lets it go, or its updater or its
                  // folder is gone (a test that ended early, the folder
                  // removed before the next look), or two minutes have passed.
                  "n=0; while [ ! -e " +
                  ShellQuote(hook_ / "go") + " ] && [ -d " + ShellQuote(hook_.str()) +
                  " ] && kill -0 $PPID 2>/dev/null && [ $n -lt 6000 ]; do sleep 0.02; "
                  "n=$((n+1)); done\n");
    fs::permissions(hook_ / "hook", fs::perms::owner_all);
  }
  ~ConcurrentRun() override { Release(); }

  // One updater started in the background with a log folder of its own.
  struct Instance {
    TempDir log;
    std::optional<host::ChildProcess> process;
    std::string Output() const { return ReadFile(log / "out"); }
    std::optional<int> Code() { return process ? process->Wait(0ms) : std::optional<int>(-1); }
  };

  Instance& Start(bool hooked = true) {
    instances_.push_back(std::make_unique<Instance>());
    Instance& run = *instances_.back();
    std::vector<std::string> environment = {"SELVORA_HOST=console"};
    if (hooked) environment.push_back("SELVORA_TEST_AFTER_VERIFICATION=" + hook_ / "hook");
    run.process = StartUpdater(std::move(environment), run.log / "out");
    return run;
  }

  int Reached() const {
    std::string text = ReadFile(hook_ / "reached");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  void Release() { WriteFile(hook_ / "go", ""); }

  // Waits until all instances but one have ended and that one stands in the
  // hook; that one.
  Instance* HeldWinner() {
    Instance* winner = nullptr;
    bool settled = WaitFor([&] {
      int ended = 0;
      for (auto& run : instances_) ended += run->Code().has_value();
      return Reached() == 1 && ended + 1 == static_cast<int>(instances_.size());
    });
    if (!settled) return nullptr;
    for (auto& run : instances_) {
      if (!run->Code()) winner = run.get();
    }
    return winner;
  }

  TempDir hook_;
  std::vector<std::unique_ptr<Instance>> instances_;
};

TEST_F(ConcurrentRun, OneUpdaterAtATimeInAFolderWithHonestAndHostileServers) {
  struct Case {
    const char* name;
    int together;
    bool hostile;  // the server hands out an unsigned archive once the first got the signed one
  } cases[] = {
      {"two, honest server", 2, false},
      {"three, honest server", 3, false},
      {"two, hostile server", 2, true},
      {"three, hostile server", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(hook_ / "go");
    fs::remove(hook_ / "reached");
    instances_.clear();
    for (auto& entry : fs::directory_iterator(server_.path())) fs::remove(entry.path());
    // The record of the release the last case installed goes too: signed
    // in the same second, the next archive would count as already installed.
    for (const char* name : {"svvideo.zip", "standin.log", "data/selvora-installed.txt"}) {
      fs::remove(dir_ / name);
    }
    Place(dir_ / "Selvora", Standin("1"));
    Publish({{"Selvora", Standin("2")}}, kFixtures + "/publisher.key");
    const std::string signed_archive = ReadFile(server_ / "svvideo.zip");
    Nginx nginx(server_.str());
    ASSERT_TRUE(nginx.started()) << nginx.why();

    for (int i = 0; i < c.together; ++i) Start();
    Instance* winner = HeldWinner();
    ASSERT_NE(winner, nullptr) << "not exactly one updater went on";
    if (c.hostile) {
      // At the moment of the attack: the server now hands out the
      // attacker's archive, and more updaters are started on the folder.
      fs::remove(server_ / "svvideo.zip");
      Publish({{"Selvora", Standin("evil")}, {"planted", "x"}}, "");
      for (int i = 1; i < c.together; ++i) Start();
      ASSERT_TRUE(WaitFor([&] {
        int ended = 0;
        for (auto& run : instances_) ended += run->Code().has_value();
        return ended + 1 == static_cast<int>(instances_.size());
      }));
    }
    for (auto& run : instances_) {
      if (run.get() == winner) continue;
      EXPECT_EQ(run->Code(), 1) << run->Output();
      EXPECT_NE(run->Output().find(std::string("[更新失败] ") + updater::kBusyText),
                std::string::npos)
          << run->Output();
    }
    // The others touched nothing: the winner's download is still its own.
    EXPECT_TRUE(ReadFile(dir_ / "svvideo.zip") == signed_archive);
    EXPECT_TRUE(ReadFile(dir_ / "Selvora") == Standin("1"));

    Release();
    ASSERT_TRUE(WaitFor([&] { return winner->Code().has_value(); }, 60s)) << winner->Output();
    EXPECT_EQ(winner->Code(), 0) << winner->Output();
    EXPECT_EQ(VersionOf(dir_ / "Selvora"), "2");
    EXPECT_FALSE(fs::exists(dir_ / "planted"));
    EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip"));
    EXPECT_TRUE(WaitFor([&] { return Trimmed(ReadFile(dir_ / "standin.log")) == "started 2"; }));
    host::KillProcessesOf(dir_ / "Selvora", 5s);
  }
}

TEST_F(ConcurrentRun, AnArchiveSwappedAfterItsCheckIsNotInstalled) {
  Publish({{"Selvora", Standin("2")}}, kFixtures + "/publisher.key");
  {
    TempDir payload;
    Place(payload / "Selvora", Standin("evil"));
    WriteFile(payload / "planted", "x");
    ASSERT_TRUE(Shell("cd " + ShellQuote(payload.str()) + " && zip -q " +
                      ShellQuote(hook_ / "swap.zip") + " Selvora planted"));
  }
  const std::string evil = ReadFile(hook_ / "swap.zip");
  ASSERT_FALSE(evil.empty());
  Release();
  Nginx nginx(server_.str());
  ASSERT_TRUE(nginx.started()) << nginx.why();
  Instance& run = Start();
  ASSERT_TRUE(WaitFor([&] { return run.Code().has_value(); }, 60s)) << run.Output();
  EXPECT_EQ(Reached(), 1);
  EXPECT_EQ(run.Code(), 0) << run.Output();
  EXPECT_EQ(VersionOf(dir_ / "Selvora"), "2");
  EXPECT_FALSE(fs::exists(dir_ / "planted"));
  // The file put at the name is not the updater's: it stays.
  EXPECT_TRUE(ReadFile(dir_ / "svvideo.zip") == evil);
}

TEST_F(ConcurrentRun, AKilledUpdaterLeavesNoLockBehind) {
  Publish({{"Selvora", Standin("2")}}, kFixtures + "/publisher.key");
  Nginx nginx(server_.str());
  ASSERT_TRUE(nginx.started()) << nginx.why();
  Instance& killed = Start();
  ASSERT_TRUE(WaitFor([&] { return Reached() == 1; })) << killed.Output();
  ASSERT_TRUE(killed.process->Signal(host::ChildSignal::kKill));
  ASSERT_TRUE(WaitFor([&] { return killed.Code().has_value(); }));
  Release();  // the held hook ends too
  EXPECT_TRUE(ReadFile(dir_ / "Selvora") == Standin("1"));

  Instance& next = Start(false);
  ASSERT_TRUE(WaitFor([&] { return next.Code().has_value(); }, 60s)) << next.Output();
  EXPECT_EQ(next.Code(), 0) << next.Output();
  EXPECT_EQ(VersionOf(dir_ / "Selvora"), "2");
  EXPECT_FALSE(fs::exists(dir_ / "svvideo.zip"));
}

}  // namespace
}  // namespace updater_test
