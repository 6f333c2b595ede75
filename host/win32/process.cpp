#include "host/process.h"

#include "host/win32/win32.h"
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>
#include <thread>

namespace host {
namespace win32 {

// One argument as the C runtime's parser reads it back: quoted when it holds
// a blank or a quote or is empty, backslashes doubled before a quote.
void AppendArgument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace win32

namespace {

using win32::Handle;

WORD ShowWindowOf(std::int32_t show_mode) {
  switch (show_mode) {
    case kShowHidden:
      return SW_HIDE;
    case kShowMinimised:
      return SW_SHOWMINIMIZED;
    case kShowMaximised:
      return SW_SHOWMAXIMIZED;
    case kShowNoActivate:
      return SW_SHOWNOACTIVATE;
    case kShowMinimisedNoActivate:
      return SW_SHOWMINNOACTIVE;
    default:
      return SW_SHOWNORMAL;
  }
}

// The full path of a file, in one form for comparing (the long form,
// folded to upper case: Windows compares names without case).
std::wstring Comparable(std::wstring path) {
  if (path.starts_with(L"\\\\?\\") && !path.starts_with(L"\\\\?\\UNC\\")) path.erase(0, 4);
  for (wchar_t& c : path) c = static_cast<wchar_t>(std::towupper(c));
  return path;
}

std::optional<std::wstring> ComparableExecutable(const std::string& executable) {
  const std::optional<std::wstring> native = win32::NativePath(executable);
  if (!native) return std::nullopt;
  const DWORD needed = GetFullPathNameW(native->c_str(), 0, nullptr, nullptr);
  if (needed == 0) return std::nullopt;
  std::wstring full(needed, L'\0');
  const DWORD written = GetFullPathNameW(native->c_str(), needed, full.data(), nullptr);
  if (written == 0 || written >= needed) return std::nullopt;
  full.resize(written);
  return Comparable(full);
}

bool IsAbsolute(const std::string& path) {
  return (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) ||
         path.starts_with("\\\\") || path.starts_with("//");
}

// The processes other than this one whose image is `executable`, open for
// ending and waiting.
std::vector<Handle> ProcessesOf(const std::wstring& executable) {
  std::vector<Handle> found;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                               FALSE, entry.th32ProcessID));
    if (!process.valid()) continue;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) continue;
    image.resize(size);
    // A process that has ended but whose handle someone keeps is no longer
    // running.
    if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) continue;
    if (Comparable(image) == executable) found.push_back(std::move(process));
  }
  return found;
}

}  // namespace

bool RunProgram(const std::vector<std::string>& argv, std::int32_t show_mode, bool wait) {
  if (argv.empty() || argv[0].empty()) return false;
  show_mode = std::clamp<std::int32_t>(show_mode, kShowHidden, kShowMinimisedNoActivate);
  // The program is named by its path, never searched for: a command line
  // alone would let "C:\Program Files\x.exe" start C:\Program.exe.
  const std::optional<std::wstring> program = win32::NativePath(argv[0]);
  if (!program) return false;
  std::wstring line;
  for (const std::string& argument : argv) {
    const std::optional<std::wstring> wide = win32::Widen(argument);
    if (!wide) return false;
    win32::AppendArgument(line, *wide);
  }

  // Standard input is the null device; so is the output of a program that is
  // hidden or not waited for (one left running must not hold the caller's
  // pipes open), others share the caller's. Exactly these handles are
  // inherited.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr));
  Handle null_output(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_input.valid() || !null_output.valid()) return false;
  auto inheritable_copy = [](DWORD which) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    HANDLE own = GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      return Handle();
    }
    return Handle(copy);
  };
  const bool quiet = show_mode == kShowHidden || !wait;
  Handle output = quiet ? Handle() : inheritable_copy(STD_OUTPUT_HANDLE);
  Handle error = quiet ? Handle() : inheritable_copy(STD_ERROR_HANDLE);
  HANDLE out = output.valid() ? output.get() : null_output.get();
  HANDLE err = error.valid() ? error.get() : null_output.get();

  std::vector<HANDLE> inherited{null_input.get(), out};
  if (err != out) inherited.push_back(err);
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_memory(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return false;
  const bool listed =
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr) != 0;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.StartupInfo.wShowWindow = ShowWindowOf(show_mode);
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION started{};
  // A process group of its own: the updater's Ctrl+C does not reach it.
  const DWORD flags =
      EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  const bool ok = listed && CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE,
                                           flags, nullptr, nullptr, &startup.StartupInfo, &started);
  DeleteProcThreadAttributeList(list);
  if (!ok) return false;
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  if (wait) {
    WaitForSingleObject(process.get(), INFINITE);
  } else {
    // As designed: at most a second for a window program to take input; a
    // console program does not wait at all.
    WaitForInputIdle(process.get(), 1000);
  }
  return true;
}

bool KillProcessesOf(const std::string& executable, std::chrono::milliseconds wait) {
  if (!IsAbsolute(executable)) return true;
  const std::optional<std::wstring> image = ComparableExecutable(executable);
  if (!image) return true;
  for (Handle& process : ProcessesOf(*image)) TerminateProcess(process.get(), 1);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::vector<Handle> left = ProcessesOf(*image);
    if (left.empty()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // A process started meanwhile is ended as well.
    for (Handle& process : left) TerminateProcess(process.get(), 1);
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    WaitForSingleObject(left.front().get(),
                        static_cast<DWORD>(std::min<long long>(rest.count(), 10)));
  }
}

bool IsProgramRunning(const std::string& executable) {
  const std::optional<std::wstring> image = ComparableExecutable(executable);
  return image && !ProcessesOf(*image).empty();
}

bool DeleteFile(const std::string& path) {
  const std::optional<std::wstring> native = win32::NativePath(path);
  return native && !native->empty() && DeleteFileW(native->c_str()) != 0;
}

// Windows cannot copy a running process; the tests that need one do not run
// here.
std::optional<int> RunInProcessCopy(const std::function<int()>&) { return std::nullopt; }

}  // namespace host
