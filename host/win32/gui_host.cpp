// The window host of this platform. The Win32 windows are yet to come; until
// then every run shows the console host.
#include "host/gui.h"

namespace host {

std::unique_ptr<GuiHost> CreateGuiHost() { return CreateConsoleHost(); }

}  // namespace host
