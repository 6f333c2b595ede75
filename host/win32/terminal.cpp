/*
 * Writes text to the standard streams, as UTF-16 on a console and as raw bytes elsewhere, and
 * turns console control events into a flag that callers poll, set only while the handler is
 * registered.
 */
#include "host/terminal.h"

#include <atomic>
#include <cstdio>

#include "host/win32/win32.h"

namespace host {
namespace {

// Atomic because Windows runs the console handler on a thread of its own.
std::atomic<int> interrupted{0};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      interrupted.store(1);
      return TRUE;
    default:
      return FALSE;
  }
}

bool IsConsole(DWORD which) {
  DWORD mode = 0;
  // GetConsoleMode fails on a file or pipe handle, so its success is the test.
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// On a console the text goes out as UTF-16 characters (the console's code
// page may be anything); redirected, as the UTF-8 bytes it is.
void Write(DWORD which, std::FILE* stream, std::string_view text) {
  // WriteConsoleW bypasses the stdio buffer, so text already buffered must go out first to keep
  // its order.
  std::fflush(stream);
  if (IsConsole(which)) {
    // Text that Widen cannot convert falls through to the byte path.
    if (std::optional<std::wstring> wide = win32::Widen(text)) {
      DWORD written = 0;
      WriteConsoleW(GetStdHandle(which), wide->data(), static_cast<DWORD>(wide->size()), &written,
                    nullptr);
      return;
    }
  }
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

bool StandardErrorIsTerminal() { return IsConsole(STD_ERROR_HANDLE); }
bool StandardInputIsTerminal() { return IsConsole(STD_INPUT_HANDLE); }

void WriteStandardOutput(std::string_view text) { Write(STD_OUTPUT_HANDLE, stdout, text); }
void WriteStandardError(std::string_view text) { Write(STD_ERROR_HANDLE, stderr, text); }

void CatchInterrupts() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }
bool Interrupted() { return interrupted.load() != 0; }
// Reads and clears in one step, so an event landing in between is not lost; several before one
// call count once.
bool TakeInterrupt() { return interrupted.exchange(0) != 0; }
// Leaves the flag as it is, so an interrupt already caught can still be taken.
void ReleaseInterrupts() { SetConsoleCtrlHandler(OnConsoleEvent, FALSE); }

}  // namespace host
