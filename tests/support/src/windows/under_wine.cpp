#include "vez/test_support/under_wine.hpp"

#include <windows.h>

namespace vez::test_support {

// Wine's ntdll has an export of its own that Windows' lacks.
bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace vez::test_support
