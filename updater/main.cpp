// selvora-updater: lies in the application's folder, downloads the update
// archive from the update server, verifies it and replaces the application.
// No arguments (--help and --version are answered, anything else refused
// before the folder is touched); exit codes 0 (installed, or the windows
// were closed), 1 (the update was refused or did not finish, or another
// updater works on the folder), 2 (a usage error), -1 (fatal host error).
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "host/gui.h"
#include "host/platform.h"
#include "host/process.h"
#include "updater/update_flow.h"
#include "updater_build_settings.h"
#include "zip/zip_control.h"

namespace {

constexpr const char* kVersion = "selvora-updater 1.0";

std::string BaseUrl() {
  return *updater::build::kUpdateUrl != '\0'
             ? std::string(updater::build::kUpdateUrl)
             : updater::UpdateBaseUrl(updater::build::kUpdateServer, updater::build::kUpdatePort);
}

// The built-in keys: the pieces of the key list between ';' that hold more
// than blanks.
std::size_t KeyCount() {
  std::size_t count = 0;
  std::string_view keys = updater::build::kUpdatePublicKey;
  while (!keys.empty()) {
    const std::size_t cut = keys.find(';');
    if (keys.substr(0, cut).find_first_not_of(' ') != std::string_view::npos) ++count;
    keys = cut == std::string_view::npos ? std::string_view() : keys.substr(cut + 1);
  }
  return count;
}

void PrintHelp() {
  const std::string dir = host::ProgramDirectory();
  std::printf(
      "usage: selvora-updater\n"
      "       selvora-updater --help | --version\n"
      "\n"
      "Updates the application in the folder this program lies in,\n"
      "  %s\n"
      "with the release it fetches from\n"
      "  %ssvvideo.zip (and its signature, svvideo.zip.minisig)\n"
      "when a built-in key (%zu in this build) signed it and it is newer\n"
      "than the release installed; then starts the application again.\n"
      "It takes no other arguments.\n"
      "\n"
      "  SELVORA_HOST=gtk|console   the window host (default: GTK when a\n"
      "                             display can be opened, else the console)\n"
      "\n"
      "Exit status: 0 installed, already up to date, or the windows were\n"
      "closed; 1 the update was refused or did not finish, or another updater\n"
      "works on the folder; 2 a usage error; 255 a fatal error.\n",
      dir.empty() ? "unknown" : dir.c_str(), BaseUrl().c_str(), KeyCount());
}

// --help and --version are answered; any other argument is refused, before
// the folder is touched: the updater works on the folder it lies in, so a
// mistyped option must never start an update (of a build folder, say).
std::optional<int> AnswerArguments(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view first = argv[1];
  const bool help = first == "--help" || first == "-h";
  const bool version = first == "--version";
  if (argc == 2 && help) PrintHelp();
  if (argc == 2 && version) std::printf("%s\n", kVersion);
  if (argc == 2 && (help || version)) return 0;
  std::fprintf(stderr, "selvora-updater: takes no arguments, not '%s'; nothing was done (--help)\n",
               help || version ? argv[2] : argv[1]);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<int> answered = AnswerArguments(argc, argv)) return *answered;
  std::set_new_handler([] { host::FatalError("out of memory"); });
  std::unique_ptr<host::GuiHost> host = host::CreateGuiHost();

  updater::FlowSettings settings;
  settings.dir = host::ProgramDirectory();
  if (settings.dir.empty()) host::FatalError("the program's folder is unknown");
  settings.base_url = BaseUrl();
  settings.public_keys = updater::build::kUpdatePublicKey;
  settings.low_speed_time = std::chrono::seconds(updater::build::kLowSpeedSeconds);
  if constexpr (updater::build::kTestSeams) {
    // Test copies only: a shorter span of the low-speed watch, for the cases
    // that cut the server off or trickle.
    if (const char* text = std::getenv("SELVORA_TEST_STALL_SECONDS"); text && std::atoi(text) > 0) {
      settings.low_speed_time = std::chrono::seconds(std::atoi(text));
    }
    // Test copies only: a program the test names runs between the archive's
    // verification and its extraction, where the test plays the attacker.
    if (const char* program = std::getenv("SELVORA_TEST_AFTER_VERIFICATION")) {
      settings.after_verification = [command = std::string(program)] {
        if (!host::RunProgram({command}, host::kShowHidden, true)) host::FatalError("test hook");
      };
    }
  }

  // ZipControl on UpdateWindow. It outlives the flow's use of it: the process
  // ends through the host, never by leaving this scope while a task runs.
  updater::ZipComponent component;
  auto zip = std::make_shared<zip::ZIP>();
  component.decompress = [zip](const host::InputFile& archive, const std::string& destination) {
    return zip->DecompressFile(archive, destination);
  };
  component.window_gone = [zip] { zip->SetWindowAlive(false); };

  auto flow = updater::UpdateFlow::Create(*host, settings, component);
  int code = flow->Run();
  host->EndProgram(code);
}
