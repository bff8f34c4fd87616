/*
 * Adapts the process and console to UTF-8 text and turns the interrupt key into a cancel flag. On
 * Windows, arguments and environment values are read in their wide forms and converted with
 * utf8_of, and wide_of converts a variable name the other way; elsewhere the narrow forms are used
 * as they come. InterruptToCancel stores its flag in a process-wide atomic pointer that the
 * console or signal handler reads. A second live instance would replace the first one's flag, and
 * destroying either one restores default handling and clears the pointer.
 */
#include "cli_console.h"

#ifdef _WIN32
#include "backup_app/platform/windows_api.h"
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace tavorel::cli {

namespace {

// The flag the interrupt sets; the handler may run on another thread (Windows) or in a signal.
std::atomic<core::CancelEvent*> interrupt_target{nullptr};

#ifdef _WIN32

std::string utf8_of(const wchar_t* text) {
    // With length -1 the input is read up to its terminating zero, so the first call, with no
    // buffer, returns a size that counts that zero. A size of 1 means empty text and 0 means
    // failure; both give empty text.
    int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.pop_back();  // the terminating zero
    return out;
}

std::wstring wide_of(const char* text) {
    int size = ::MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    // As in utf8_of, the size counts the terminating zero, which pop_back then removes.
    if (size <= 1) return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), size);
    out.pop_back();
    return out;
}

BOOL WINAPI on_console_event(DWORD event) {
    // FALSE passes any other event, such as closing the console, on to the next handler. TRUE for
    // Ctrl-C and Ctrl-Break keeps the default handler from ending the process.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (core::CancelEvent* target = interrupt_target.load()) target->set();
    return TRUE;
}

#else

// Installed for both SIGINT and SIGTERM; the signal number is ignored and the only work is loading
// the pointer and setting the flag.
extern "C" void on_interrupt(int) {
    if (core::CancelEvent* target = interrupt_target.load()) target->set();
}

#endif

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
    int count = 0;
    // The whole wide command line is split again, so argc and argv are used only if this call
    // fails.
    if (wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
        std::vector<std::string> args;
        for (int i = 0; i < count; ++i) args.push_back(utf8_of(wide[i]));
        ::LocalFree(wide);
        return args;
    }
#endif
    return std::vector<std::string>(argv, argv + argc);
}

void prepare_output() {
#ifdef _WIN32
    // Binary mode stops the C runtime from turning each "\n" into "\r\n", so the bytes written are
    // exactly the bytes given.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    ::SetConsoleOutputCP(CP_UTF8);
#endif
}

std::optional<std::string> environment_value(const char* name) {
#ifdef _WIN32
    const wchar_t* value = ::_wgetenv(wide_of(name).c_str());
    if (!value) return std::nullopt;
    return utf8_of(value);
#else
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
#endif
}

bool stderr_is_terminal() {
#ifdef _WIN32
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err == INVALID_HANDLE_VALUE || !::GetConsoleMode(err, &mode)) return false;
    // The progress line rewrites itself with "\r\033[K".
    return ::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
#else
    return ::isatty(STDERR_FILENO) == 1;
#endif
}

InterruptToCancel::InterruptToCancel(core::CancelEvent& cancel) {
    // The pointer is set before any handler is installed, so an interrupt that comes at once
    // already finds the flag.
    interrupt_target = &cancel;
#ifdef _WIN32
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    // The {} initialisation leaves sa_flags zero, so SA_RESTART is not set and a blocking call
    // interrupted by one of these signals may fail with EINTR.
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // A service manager stops a job with SIGTERM: it ends like Ctrl-C, cleanly and recorded.
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // Past a file size limit a write fails with EFBIG and the run reports it, instead of dying.
    ::signal(SIGXFSZ, SIG_IGN);
#endif
}

InterruptToCancel::~InterruptToCancel() {
#ifdef _WIN32
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
#else
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
#endif
    // Cleared last, after default handling is back, so a late interrupt finds either the flag or
    // nothing.
    interrupt_target = nullptr;
}

std::filesystem::path utf8_path(const std::string& text) {
    // Built from char8_t so the bytes are read as UTF-8 on every platform, not in the narrow
    // encoding a plain std::string path would assume.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_text(const std::filesystem::path& path) {
    // The reverse of utf8_path: the path's UTF-8 form, byte for byte, in a std::string.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace tavorel::cli
