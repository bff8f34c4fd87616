// run_command for the Windows test programs: Windows programs (.exe, tavorel-cli among them) are
// started here with CreateProcessW; anything else is a Linux peer (7-Zip, bsdtar, unzip, python3,
// sha256sum), which wine cannot start, so it runs on the Linux side through the host command
// service that scripts/test-windows.sh starts (address in TAVOREL_HOST_COMMANDS, "127.0.0.1:PORT").
#include "support/run_command.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "backup_app/platform/base64.h"

namespace fs = std::filesystem;

namespace tavorel::test {
namespace {

// Converts UTF-8 to UTF-16 in two passes: the first call only measures the length in wide
// characters, the second fills a buffer of that size.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

// One argument quoted the way CommandLineToArgvW and the C runtime split it again.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    // An argument without spaces, tabs, newlines or quotes goes in bare; an empty one still gets
    // quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    // Backslashes are counted rather than copied because their meaning depends on what follows:
    // before a quote they are doubled and the quote escaped, so a\"b becomes "a\\\"b"; elsewhere
    // they stay as they are.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
            line += c;
            backslashes = 0;
        } else {
            line.append(backslashes, L'\\');
            line += c;
            backslashes = 0;
        }
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

bool is_windows_program(const std::string& program) {
    // Only a .exe suffix, in any letter case, marks a program to start here; any name shorter than
    // four characters cannot have one.
    if (program.size() < 4) return false;
    std::string ext = program.substr(program.size() - 4);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".exe";
}

fs::path scratch_file(const char* tag) {
    // One generator, seeded once per process, gives each scratch file a random name so concurrent
    // commands are unlikely to pick the same file.
    static std::mt19937_64 rng{std::random_device{}()};
    return fs::temp_directory_path() / ("tavorel-cmd-" + std::to_string(rng()) + "." + tag);
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The handle is inheritable so CreateProcessW, called with inheritance on, can hand it to the
// child as a standard stream; write handles create or truncate, read handles need an existing
// file.
HANDLE inheritable(const fs::path& p, bool write) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return ::CreateFileW(p.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                         write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The current environment with `extra` set on top, as CreateProcessW wants it.
std::wstring environment_block(const std::map<std::string, std::string>& extra) {
    std::map<std::wstring, std::wstring> vars;
    if (wchar_t* env = ::GetEnvironmentStringsW()) {
        // The block is a run of NUL-terminated name=value strings ending in an empty one; the
        // search for = starts at index 1 because some entries have names that begin with =.
        for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
            std::wstring entry = p;
            std::size_t eq = entry.find(L'=', 1);
            if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        ::FreeEnvironmentStringsW(env);
    }
    // Extra variables override inherited ones of the same name; the map keeps one entry per name
    // in sorted order, and the final NUL ends the block.
    for (const auto& [k, v] : extra) vars[widen(k)] = widen(v);
    std::wstring block;
    for (const auto& [k, v] : vars) block += k + L"=" + v + L'\0';
    block += L'\0';
    return block;
}

// Standard streams go through temporary files rather than pipes: the input is written out in full
// first, and the output files are read only after the child exits, so nothing can stall on a full
// pipe.
CommandResult run_windows_program(const std::vector<std::string>& argv,
                                  const std::map<std::string, std::string>& env,
                                  const std::string& stdin_text, const fs::path& cwd) {
    fs::path in_path = scratch_file("in"), out_path = scratch_file("out"), err_path = scratch_file("err");
    {
        std::ofstream in(in_path, std::ios::binary);
        in << stdin_text;
    }
    HANDLE in = inheritable(in_path, false), out = inheritable(out_path, true), err = inheritable(err_path, true);
    std::wstring line;
    for (const auto& a : argv) append_quoted(line, widen(a));
    std::wstring block = environment_block(env);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // argv[0] also serves as the application name, with separators turned to backslashes, so
    // CreateProcessW starts that path instead of searching for the program.
    std::wstring app = fs::path(widen(argv[0])).make_preferred().wstring();
    // Inheritance is on so the child gets the three file handles, and the block is UTF-16, hence
    // CREATE_UNICODE_ENVIRONMENT; the parent closes its own copies of the handles right after,
    // whether or not the start succeeded.
    BOOL started = ::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                    block.data(), cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    ::CloseHandle(in);
    ::CloseHandle(out);
    ::CloseHandle(err);
    CommandResult result;
    if (started) {
        ::WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 1;
        ::GetExitCodeProcess(pi.hProcess, &code);
        result.exit_code = static_cast<int>(code);
        ::CloseHandle(pi.hProcess);
        ::CloseHandle(pi.hThread);
        result.out = slurp(out_path);
        result.err = slurp(err_path);
    } else {
        // 127 mirrors the shell's code for a command that could not be started, and err carries
        // the Windows error number.
        result.exit_code = 127;
        result.err = "CreateProcessW failed: " + std::to_string(::GetLastError());
    }
    // Removal uses the error_code overload, so a scratch file that cannot be removed does not fail
    // the command.
    std::error_code ec;
    fs::remove(in_path, ec);
    fs::remove(out_path, ec);
    fs::remove(err_path, ec);
    return result;
}

// Sends one request to the host command service and returns its reply.
nlohmann::json ask_host(const nlohmann::json& request) {
    const char* address = std::getenv("TAVOREL_HOST_COMMANDS");
    // Without the service address the reply is made up locally, with exit code 127 and an absent
    // mark that run_command turns into an error message.
    if (!address || !*address) return {{"exit_code", 127}, {"out", ""}, {"err", ""}, {"absent", true}};
    std::string host_port = address;
    std::size_t colon = host_port.rfind(':');
    // The static initializer starts Winsock only once per process, on first use, and remembers
    // whether that worked.
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("WSAStartup failed");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_port.substr(0, colon).c_str(), host_port.substr(colon + 1).c_str(), &hints, &found) != 0)
        throw std::runtime_error("bad TAVOREL_HOST_COMMANDS: " + host_port);
    SOCKET s = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    int rc = ::connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen));
    ::freeaddrinfo(found);
    if (s == INVALID_SOCKET || rc != 0) {
        if (s != INVALID_SOCKET) ::closesocket(s);
        throw std::runtime_error("cannot reach the host command service at " + host_port);
    }
    // The request is one line of JSON; the reply is read until the service closes the connection
    // and then parsed whole.
    std::string payload = request.dump() + "\n";
    for (std::size_t sent = 0; sent < payload.size();) {
        int n = ::send(s, payload.data() + sent, static_cast<int>(payload.size() - sent), 0);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buf[65536];
    for (int n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::closesocket(s);
    return nlohmann::json::parse(reply);
}

std::string decode(const nlohmann::json& value) {
    // Output fields arrive base64-encoded; a value that fails to decode becomes empty text rather
    // than an error.
    return platform::base64_decode(value.get<std::string>()).value_or(std::string());
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& stdin_text, const fs::path& cwd) {
    if (argv.empty()) throw std::runtime_error("run_command: no program");
    if (is_windows_program(argv[0])) return run_windows_program(argv, env, stdin_text, cwd);
    // Every program without a .exe suffix becomes a JSON request to the host; the input is
    // base64-encoded and an empty cwd is sent as empty text.
    nlohmann::json request = {{"argv", argv},
                              {"env", env},
                              {"stdin", platform::base64_encode(stdin_text)},
                              {"cwd", cwd.empty() ? std::string() : cwd.string()}};
    nlohmann::json reply = ask_host(request);
    CommandResult result;
    // The exit code is read before the absent check because the locally made-up reply also carries
    // one, 127.
    result.exit_code = reply["exit_code"].get<int>();
    if (reply.contains("absent")) {
        result.err = "no host command service (TAVOREL_HOST_COMMANDS) to run " + argv[0];
        return result;
    }
    result.out = decode(reply["out"]);
    result.err = decode(reply["err"]);
    return result;
}

bool have_tool(const std::string& name) {
    // A .exe name is checked as a path on disk, not looked up on PATH; any other name is asked of
    // the host service with a which request.
    if (is_windows_program(name)) return fs::exists(name);
    return ask_host({{"which", name}})["exit_code"].get<int>() == 0;
}

}  // namespace tavorel::test
