// The process runner with Windows' own calls: CreateProcessW from the absolute path (no search,
// no shell), the arguments joined into one command line by the C runtime's rules, a Unicode
// environment block of the fixed variables only, CREATE_NO_WINDOW, and the three standard handles
// as the only ones the child inherits (the null device and two pipes).
#include "vez/base/program_runner.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>
#include <utility>

#include "vez/base/windows_command_line.hpp"
#include "win32_handle.hpp"

namespace vez {
namespace {

std::expected<std::wstring, std::error_code> to_wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  if (length <= 0) return std::unexpected(last_error());
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
  if (length <= 0) return {};
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr, nullptr);
  return narrow;
}

// A folder that Windows tells by filling a buffer (GetSystemDirectoryW and its kind); empty when
// it cannot.
template <typename Call>
std::wstring system_folder(Call call) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const UINT length = call(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    buffer.resize(length);  // the room it needs, its terminating NUL counted
  }
  return {};
}

// The environment block: "NAME=value" entries, each ended by a NUL, then one more NUL. Windows
// wants the names in order, compared without regard to case.
std::expected<std::wstring, std::error_code> environment_block() {
  std::vector<std::wstring> entries;
  for (const std::string& variable : child_environment()) {
    auto wide = to_wide(variable);
    if (!wide) return std::unexpected(wide.error());
    entries.push_back(std::move(*wide));
  }
  const auto name_of = [](const std::wstring& entry) { return entry.substr(0, entry.find(L'=')); };
  std::ranges::sort(entries, [&](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(name_of(a).c_str(), -1, name_of(b).c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : entries) block.append(entry).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// A pipe whose write end the child inherits and whose read end stays here.
struct Pipe {
  Handle read;
  Handle write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 0)) return std::unexpected(last_error());
  Pipe pipe{Handle(read), Handle(write)};
  if (!SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return std::unexpected(last_error());
  return pipe;
}

// Reads the pipe until every write end is closed (ERROR_BROKEN_PIPE) or a read fails.
void read_to_end(HANDLE pipe, std::string& into) {
  std::array<char, 65536> buffer;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) break;
    into.append(buffer.data(), got);
  }
}

// The attribute list that names the only handles the child inherits, released with it.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::array<HANDLE, 3> handles) : handles_(handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error_ = last_error();
      return;
    }
    list_ = list;
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error_ = last_error();
    }
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  ~InheritedHandles() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }
  std::error_code error() const { return error_; }

 private:
  std::array<HANDLE, 3> handles_;  // the list points into this array
  std::unique_ptr<unsigned char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  std::error_code error_;
};

}  // namespace

std::vector<std::filesystem::path> system_program_folders() {
  const std::filesystem::path system = system_folder(GetSystemDirectoryW);
  const std::filesystem::path windows = system_folder(GetSystemWindowsDirectoryW);
  std::vector<std::filesystem::path> folders;
  if (!system.empty()) folders.push_back(system);
  if (!windows.empty()) folders.push_back(windows);
  if (!system.empty()) {
    folders.push_back(system / L"Wbem");
    folders.push_back(system / L"WindowsPowerShell" / L"v1.0");
  }
  return folders;
}

std::vector<std::string> child_environment() {
  std::wstring path;
  for (const std::filesystem::path& folder : system_program_folders()) {
    if (!path.empty()) path += L';';
    path += folder.native();
  }
  const std::wstring windows = system_folder(GetSystemWindowsDirectoryW);
  return {"PATH=" + to_utf8(path), "SystemRoot=" + to_utf8(windows), "windir=" + to_utf8(windows)};
}

std::expected<ProgramResult, std::error_code> run_program(const std::filesystem::path& path, std::string_view name,
                                                          std::span<const std::string> args) {
  // A quote in the name or a NUL anywhere: no command line carries it as given.
  const auto line = windows_command_line(name, std::vector<std::string>(args.begin(), args.end()));
  if (!line) return std::unexpected(windows_error(ERROR_INVALID_PARAMETER));
  auto command_line = to_wide(*line);
  if (!command_line) return std::unexpected(command_line.error());
  auto environment = environment_block();
  if (!environment) return std::unexpected(environment.error());

  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!input.is_open()) return std::unexpected(last_error());
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  const InheritedHandles inherited({input.get(), out_pipe->write.get(), err_pipe->write.get()});
  if (inherited.error()) return std::unexpected(inherited.error());
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = out_pipe->write.get();
  startup.StartupInfo.hStdError = err_pipe->write.get();
  startup.lpAttributeList = inherited.list();

  // Standard error is read meanwhile by a thread of its own (an anonymous pipe has no waiting
  // read), started first so that no child is left running when no thread can be had.
  ProgramResult result;
  std::thread err_reader;
  try {
    err_reader = std::thread(read_to_end, err_pipe->read.get(), std::ref(result.err));
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }

  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(path.c_str(), command_line->data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                      environment->data(), nullptr, &startup.StartupInfo, &process);
  const std::error_code start_error = started ? std::error_code() : last_error();
  // Only the child holds the write ends now: the reads end when it (and whatever inherited them
  // from it) has ended.
  input.reset();
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!started) {
    err_reader.join();
    return std::unexpected(start_error);
  }
  const Handle child(process.hProcess);
  CloseHandle(process.hThread);

  read_to_end(out_pipe->read.get(), result.out);
  err_reader.join();
  if (WaitForSingleObject(child.get(), INFINITE) != WAIT_OBJECT_0) return std::unexpected(last_error());
  DWORD exit_code = 0;
  if (!GetExitCodeProcess(child.get(), &exit_code)) return std::unexpected(last_error());
  result.exit_code = static_cast<std::int32_t>(exit_code);
  return result;
}

}  // namespace vez
