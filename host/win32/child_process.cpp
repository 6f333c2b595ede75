// Programs started and owned by the caller, on Windows: each runs in a job of
// its own that ends it, and whatever it started, when its last handle closes
// (the owner's destruction or the owner's death alike). The job handle is
// the one the object keeps; the process itself is its job's first member.
// Windows has no signals: an interrupt or a termination request ends the
// program as a kill does.
#include "host/child_process.h"

#include <algorithm>
#include <cwctype>

#include "host/win32/win32.h"

namespace host {
namespace {

using win32::Handle;

// A standard stream of the child: the file (NUL for /dev/null), or the
// caller's own stream when empty; inheritable either way.
Handle StreamFor(const std::string& path, DWORD which) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (path.empty()) {
    HANDLE copy = INVALID_HANDLE_VALUE;
    HANDLE own = GetStdHandle(which);
    if (own == nullptr || own == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      return Handle();
    }
    return Handle(copy);
  }
  std::optional<std::wstring> native =
      path == "/dev/null" ? std::optional<std::wstring>(L"NUL") : win32::NativePath(path);
  if (!native) return Handle();
  return Handle(CreateFileW(native->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The job's one process, for waiting and for its exit code.
Handle ProcessOf(HANDLE job) {
  JOBOBJECT_BASIC_PROCESS_ID_LIST list{};
  if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &list, sizeof list, nullptr) &&
      GetLastError() != ERROR_MORE_DATA) {
    return Handle();
  }
  if (list.NumberOfProcessIdsInList == 0) return Handle();
  return Handle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                            static_cast<DWORD>(list.ProcessIdList[0])));
}

}  // namespace

std::optional<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                const ChildOptions& options) {
  if (argv.empty() || argv[0].empty()) return std::nullopt;
  std::wstring line;
  for (const std::string& argument : argv) {
    const std::optional<std::wstring> wide = win32::Widen(argument);
    if (!wide) return std::nullopt;
    win32::AppendArgument(line, *wide);
  }
  std::optional<std::wstring> folder;
  if (!options.folder.empty()) {
    folder = win32::NativePath(options.folder);
    if (!folder) return std::nullopt;
  }
  // The caller's environment with the options' settings over it (names
  // compared without case, as Windows does); the caller's own is untouched.
  std::wstring environment;
  if (!options.environment.empty()) {
    std::vector<std::wstring> settings;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) settings.emplace_back(p);
    FreeEnvironmentStringsW(block);
    auto name_of = [](const std::wstring& setting) {
      std::wstring name = setting.substr(0, setting.find(L'=', 1));
      for (wchar_t& c : name) c = static_cast<wchar_t>(towupper(c));
      return name;
    };
    for (const std::string& setting : options.environment) {
      const std::optional<std::wstring> wide = win32::Widen(setting);
      if (!wide || wide->find(L'=') == std::wstring::npos) return std::nullopt;
      const std::wstring name = name_of(*wide);
      std::erase_if(settings, [&](const std::wstring& s) { return name_of(s) == name; });
      settings.push_back(*wide);
    }
    for (const std::wstring& setting : settings) environment.append(setting).push_back(L'\0');
    environment.push_back(L'\0');
  }

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr));
  Handle output = StreamFor(options.output, STD_OUTPUT_HANDLE);
  Handle error_file;
  const bool shared =
      !options.error.empty() && options.error == options.output && options.error != "/dev/null";
  if (!shared) error_file = StreamFor(options.error, STD_ERROR_HANDLE);
  HANDLE error = shared ? output.get() : error_file.get();
  if (!input.valid() || !output.valid() || error == INVALID_HANDLE_VALUE || error == nullptr) {
    return std::nullopt;
  }

  Handle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job.valid() || !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                                               &limits, sizeof limits)) {
    return std::nullopt;
  }
  std::vector<HANDLE> inherited{input.get(), output.get()};
  if (error != output.get()) inherited.push_back(error);
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_memory(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return std::nullopt;
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = list;
  PROCESS_INFORMATION started{};
  // Started suspended, so that it is in its job before it can start anything.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                      CREATE_NEW_PROCESS_GROUP;
  const bool ok =
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr) &&
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags,
                     environment.empty() ? nullptr : environment.data(),
                     folder ? folder->c_str() : nullptr, &startup.StartupInfo, &started);
  DeleteProcThreadAttributeList(list);
  if (!ok) return std::nullopt;
  Handle process(started.hProcess);
  Handle thread(started.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    TerminateProcess(process.get(), 1);
    return std::nullopt;
  }
  ResumeThread(thread.get());
  return ChildProcess(win32::HandleToInt(job.Release()));
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ != -1) End();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ != -1) End();
}

bool ChildProcess::Signal(ChildSignal) {
  if (pid_ == -1 || status_) return false;
  Handle process = ProcessOf(win32::IntToHandle(pid_));
  if (!process.valid() || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return false;
  return TerminateJobObject(win32::IntToHandle(pid_), 128 + 9) != 0;
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds bound) {
  if (status_ || pid_ == -1) return status_;
  Handle process = ProcessOf(win32::IntToHandle(pid_));
  if (!process.valid()) {
    // The job is empty: the program has ended (its code is gone with it).
    Reap();
    return status_;
  }
  const DWORD wait = static_cast<DWORD>(std::clamp<long long>(bound.count(), 0, 0x7fffffff));
  if (WaitForSingleObject(process.get(), wait) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  status_ = static_cast<int>(code);
  Reap();
  return status_;
}

std::optional<int> ChildProcess::End() {
  if (pid_ == -1) return status_;
  if (!status_) {
    Handle process = ProcessOf(win32::IntToHandle(pid_));
    TerminateJobObject(win32::IntToHandle(pid_), 128 + 9);
    if (process.valid()) {
      WaitForSingleObject(process.get(), INFINITE);
      DWORD code = 0;
      GetExitCodeProcess(process.get(), &code);
      status_ = static_cast<int>(code);
    } else {
      status_ = 128 + 9;
    }
  }
  Reap();
  return status_;
}

std::optional<int> ChildProcess::Stop(std::chrono::milliseconds grace) {
  // No request to end exists for a program without windows: it is given its
  // grace to end by itself, then ended.
  if (std::optional<int> ended = Wait(grace)) return ended;
  return End();
}

// Closing the job ends what the program left running in it.
void ChildProcess::Reap() {
  if (pid_ == -1) return;
  if (!status_) status_ = 0;
  CloseHandle(win32::IntToHandle(pid_));
  pid_ = -1;
}

}  // namespace host
