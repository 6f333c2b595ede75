// The program's standard streams and its interrupts, for command-line tools
// and the console host: whether the streams are terminals (a redrawn progress
// line there, plain lines elsewhere), writing UTF-8 text to them (on a
// Windows console as the characters it stands for, elsewhere as its bytes),
// and SIGINT and SIGTERM (Ctrl+C, Ctrl+Break and the console's closing on
// Windows) caught as a flag for a tool that stops its work cleanly.
#pragma once

#include <string_view>

namespace host {

[[nodiscard]] bool StandardErrorIsTerminal();
[[nodiscard]] bool StandardInputIsTerminal();

// Writes the text and flushes the stream. Safe from any thread; writers that
// must not interleave their lines hold a lock of their own.
void WriteStandardOutput(std::string_view text);
void WriteStandardError(std::string_view text);

// From now on an interrupt only sets a flag instead of ending the process;
// Interrupted reads the flag, TakeInterrupt reads and clears it (from any
// thread). ReleaseInterrupts gives the signals back their default action.
void CatchInterrupts();
[[nodiscard]] bool Interrupted();
[[nodiscard]] bool TakeInterrupt();
void ReleaseInterrupts();

}  // namespace host
