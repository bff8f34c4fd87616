// Started by the Startup folder's Tavorel.cmd in the autostart tests (Windows): writes
// started.txt beside itself, so that the test sees that the command file found the program.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

int main() {
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size())
        return 1;
    path.resize(n);
    path = path.substr(0, path.find_last_of(L'\\') + 1) + L"started.txt";
    const HANDLE h =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    ::WriteFile(h, "started", 7, &written, nullptr);
    ::CloseHandle(h);
    return 0;
}
