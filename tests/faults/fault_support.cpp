/*
 * Helpers that let a test watch a task and make its disk fail. Recorder hooks callbacks into a
 * task's parameters; they append to lists under one mutex and wake WaitForEnd, while the query
 * methods work on copies taken under that mutex. ScratchFolder and SmallDisk set up their folder
 * or mount in the constructor and undo it in the destructor. RunLimitedChild re-executes the test
 * binary under a file size limit, marked by an environment variable that InLimitedChild looks for.
 */
#include "tests/faults/fault_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <system_error>

#include "tests/support/shell.h"

namespace faults {

void Recorder::Attach(downlib::TaskParam& param) {
  param.EventCallback = [this](std::int32_t code, std::intptr_t a, std::int32_t b, std::int32_t c,
                               std::intptr_t) {
    std::optional<std::int32_t> done;
    // Called before lock_ is taken, so a slow doneSource, or one that needs other locks, does not
    // block readers of the recorder.
    if (code == downlib::TaskEnded && doneSource) done = doneSource();
    std::lock_guard hold(lock_);
    if (done) doneAtEnd_ = done;
    events_.push_back({code, a, b, c});
    changed_.notify_all();
    return 0;
  };
  param.MessageCallback = [this](std::intptr_t, const char*, const char* text, std::int32_t kind,
                                 std::intptr_t) {
    std::lock_guard hold(lock_);
    texts_.push_back({kind, text});
    changed_.notify_all();
    return 0;
  };
}

bool Recorder::WaitForEnd(std::chrono::milliseconds bound) {
  std::unique_lock hold(lock_);
  // Only the newest event counts: returns at once if TaskEnded is already last, and waits again
  // once another event follows it.
  return changed_.wait_for(
      hold, bound, [&] { return !events_.empty() && events_.back().code == downlib::TaskEnded; });
}

std::vector<EventRecord> Recorder::Events() const {
  std::lock_guard hold(lock_);
  return events_;
}

std::optional<std::int32_t> Recorder::DoneAtEnd() const {
  std::lock_guard hold(lock_);
  return doneAtEnd_;
}

std::vector<TextRecord> Recorder::Texts() const {
  std::lock_guard hold(lock_);
  return texts_;
}

std::vector<std::int32_t> Recorder::Codes() const {
  std::vector<std::int32_t> codes;
  // Events() returns a copy that lives for the whole loop, so callbacks may go on appending
  // meanwhile.
  for (const auto& e : Events()) codes.push_back(e.code);
  return codes;
}

std::size_t Recorder::Count(std::int32_t code) const {
  std::size_t n = 0;
  for (const auto& e : Events()) n += e.code == code;
  return n;
}

std::optional<std::int32_t> Recorder::EndBytes() const {
  std::optional<std::int32_t> b;
  for (const auto& e : Events()) {
    if (e.code == downlib::TaskEnded) b = e.b;
  }
  return b;
}

bool Recorder::HasText(std::int32_t kind, const std::string& text) const {
  for (const auto& t : Texts()) {
    if (t.kind == kind && t.text == text) return true;
  }
  return false;
}

bool Recorder::HasTextStarting(std::int32_t kind, const std::string& prefix) const {
  for (const auto& t : Texts()) {
    // With start position 0, rfind can match only at the beginning: prefix "ab" fits "abc" but not
    // "cab".
    if (t.kind == kind && t.text.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Leaves out Sent and Received texts, then lists events as code(b). Texts and events are copied
// one after the other, so the events may be slightly newer.
std::string Recorder::Transcript() const {
  std::ostringstream out;
  for (const auto& t : Texts()) {
    if (t.kind != downlib::Sent && t.kind != downlib::Received) {
      out << "  [" << t.kind << "] " << t.text << "\n";
    }
  }
  out << "  events:";
  for (const auto& e : Events()) out << " " << e.code << "(" << e.b << ")";
  return out.str();
}

ScratchFolder::ScratchFolder(const std::string& tag) {
  path_ =
      fs::temp_directory_path() / ("selvora-" + tag + "." + std::to_string(std::random_device{}()));
  fs::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ec;
  // Give back rights a test took away, then remove everything.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Happens before increment opens the entry, so a folder stripped of its rights can still be
    // entered.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

SmallDisk::SmallDisk(const fs::path& at, std::size_t bytes) : at_(at) {
  fs::create_directories(at_);
  const std::string command = "mount -t tmpfs -o size=" + std::to_string(bytes) +
                              ",mode=0755 selvora-faults " + testsupport::ShellQuote(at_) +
                              " 2>/dev/null";
  // SELVORA_FAULTS_NO_MOUNT=1 takes the unprivileged way, for trying it as root.
  mounted_ = std::getenv("SELVORA_FAULTS_NO_MOUNT") == nullptr && std::system(command.c_str()) == 0;
}

// Lazy unmount detaches the mount even while files on it are open. Declare a SmallDisk after the
// ScratchFolder that holds it, so it is destroyed first and the folder can be removed.
SmallDisk::~SmallDisk() {
  if (mounted_)
    (void)std::system(("umount -l " + testsupport::ShellQuote(at_) + " 2>/dev/null").c_str());
}

bool SmallDisk::MakeReadOnly() {
  // Without a mount no command runs, so an ordinary folder is never remounted.
  return mounted_ &&
         std::system(
             ("mount -o remount,ro " + testsupport::ShellQuote(at_) + " 2>/dev/null").c_str()) == 0;
}

std::uintmax_t SmallDisk::Available() const {
  std::error_code ec;
  // On an error the value is the largest uintmax_t, not 0.
  return fs::space(at_, ec).available;
}

// Any value counts, even an empty one. A test that passes its own name to RunLimitedChild must
// check this first, or each child would start another.
bool InLimitedChild() { return std::getenv("SELVORA_FAULT_CHILD") != nullptr; }

bool RunLimitedChild(const std::string& testName, std::size_t kilobytes,
                     const std::string& environment) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  // An ignored signal stays ignored across exec, so the limit shows as EFBIG
  // instead of killing the child.
  const std::string command = "trap '' XFSZ; ulimit -f " + std::to_string(kilobytes) +
                              " && SELVORA_FAULT_CHILD=1 " + environment + " exec " +
                              testsupport::ShellQuote(self) + " --gtest_filter=" + testName + "";
  // exec replaces the shell, so the status is the test binary's own; a failing ulimit also gives
  // false.
  return std::system(command.c_str()) == 0;
}

bool RunningAsRoot() {
  ScratchFolder folder("faults-root");
  const fs::path probe = folder.Path() / "probe";
  // The temporary stream closes at the end of this statement, so the probe is written before its
  // rights go. An open that still succeeds shows that permission bits do not bind this process.
  std::ofstream(probe) << "x";
  fs::permissions(probe, fs::perms::none);
  std::ifstream in(probe);
  return in.is_open();
}

}  // namespace faults
