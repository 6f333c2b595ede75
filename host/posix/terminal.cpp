#include "host/terminal.h"

#include <unistd.h>

namespace host {

bool StandardErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

}  // namespace host
