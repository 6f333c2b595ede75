// Whether the program's standard streams are terminals, for command-line tools
// that draw a redrawn progress line on a terminal and plain lines elsewhere.
#pragma once

namespace host {

[[nodiscard]] bool StandardErrorIsTerminal();

}  // namespace host
