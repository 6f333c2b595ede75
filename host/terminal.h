// Whether the program's standard streams are terminals, for command-line tools
// that draw a redrawn progress line on a terminal and plain lines elsewhere.
#pragma once

namespace host {

[[nodiscard]] bool StandardErrorIsTerminal();

// From now on SIGINT and SIGTERM only set a flag instead of ending the
// process, for a tool that stops its work cleanly; Interrupted reads the flag
// (from any thread).
void CatchInterrupts();
[[nodiscard]] bool Interrupted();

}  // namespace host
