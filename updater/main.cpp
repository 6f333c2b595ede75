// selvora-updater: lies in the application's folder, downloads the update
// archive from the update server, verifies it and replaces the application.
// No arguments; exit codes 0 (installed, or the windows were closed), 1 (the
// update was refused or did not finish, or another updater works on the
// folder), -1 (fatal host error).
#include <cstdlib>
#include <new>
#include <string>

#include "host/gui.h"
#include "host/platform.h"
#include "host/process.h"
#include "updater/update_flow.h"
#include "updater_build_settings.h"
#include "zip/zip_control.h"

int main() {
  std::set_new_handler([] { host::FatalError("out of memory"); });
  std::unique_ptr<host::GuiHost> host = host::CreateGuiHost();

  updater::FlowSettings settings;
  settings.dir = host::ProgramDirectory();
  if (settings.dir.empty()) host::FatalError("the program's folder is unknown");
  settings.base_url =
      *updater::build::kUpdateUrl != '\0'
          ? std::string(updater::build::kUpdateUrl)
          : updater::UpdateBaseUrl(updater::build::kUpdateServer, updater::build::kUpdatePort);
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
