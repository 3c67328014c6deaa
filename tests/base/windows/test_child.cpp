// The child program of the Windows runner and file tests. What it does is its first argument:
//
//   arguments           standard output: its arguments as the C runtime split them (wmain's argv),
//                       standard error: as CommandLineToArgvW splits its command line; each
//                       argument in UTF-8 and ended by a NUL
//   environment         standard output: its environment block, each entry in UTF-8 and ended by a
//                       NUL; standard error: "console window" when it has one, else nothing
//   exit <code>         exits with the code (decimal, 32 bits)
//   input               standard output: how many bytes its standard input held
//   flood <out> <err>   <err> bytes of 'e' to standard error, then <out> bytes of 'o' to standard
//                       output; exits with 9
//   handle <value>      standard output: "open" when the handle value is one of its handles, else
//                       "closed"
//   replace <path>      replaces the file at <path> with a filler that writes "half" and then,
//                       the file still being filled, writes "filling" to standard output and waits
//                       to be ended
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <string_view>

#include "vez/base/file_io.hpp"

namespace {

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr, nullptr);
  return narrow;
}

void write_to(DWORD stream, std::string_view bytes) {
  const HANDLE handle = GetStdHandle(stream);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return;
    bytes.remove_prefix(written);
  }
}

void write_list(DWORD stream, int count, wchar_t** list) {
  std::string out;
  for (int i = 0; i < count; ++i) out.append(to_utf8(list[i])).push_back('\0');
  write_to(stream, out);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring_view mode = argc > 1 ? argv[1] : L"";
  if (mode == L"arguments") {
    write_list(STD_OUTPUT_HANDLE, argc, argv);
    int count = 0;
    wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
    if (split == nullptr) return 2;
    write_list(STD_ERROR_HANDLE, count, split);
    LocalFree(split);
    return 0;
  }
  if (mode == L"environment") {
    wchar_t* block = GetEnvironmentStringsW();
    std::string out;
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      out.append(to_utf8(entry)).push_back('\0');
    }
    FreeEnvironmentStringsW(block);
    write_to(STD_OUTPUT_HANDLE, out);
    if (GetConsoleWindow() != nullptr) write_to(STD_ERROR_HANDLE, "console window");
    return 0;
  }
  if (mode == L"exit" && argc > 2) return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
  if (mode == L"input") {
    std::size_t total = 0;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
    write_to(STD_OUTPUT_HANDLE, std::to_string(total));
    return 0;
  }
  if (mode == L"flood" && argc > 3) {
    write_to(STD_ERROR_HANDLE, std::string(std::wcstoul(argv[3], nullptr, 10), 'e'));
    write_to(STD_OUTPUT_HANDLE, std::string(std::wcstoul(argv[2], nullptr, 10), 'o'));
    return 9;
  }
  if (mode == L"handle" && argc > 2) {
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10));
    DWORD flags = 0;
    write_to(STD_OUTPUT_HANDLE, GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? "open" : "closed");
    return 0;
  }
  if (mode == L"replace" && argc > 2) {
    const auto filling = [](int fd) {
      (void)vez::write_all(fd, std::string_view("half"));
      write_to(STD_OUTPUT_HANDLE, "filling");
      Sleep(INFINITE);
      return std::error_code();
    };
    (void)vez::replace_file(argv[2], 0600, filling);
    return 0;
  }
  return 64;
}
