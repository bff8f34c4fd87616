/*
 * Runs a program as a child process whose three standard streams are pipes. The parent polls them
 * together, writing the input text while collecting output and errors, so neither side stalls on a
 * full pipe. Once both outputs reach end of file and the input is finished, it waits for the child
 * and records its exit status.
 */
#include "support/run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tavorel::test {

CommandResult run_command(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          const std::string& stdin_text, const std::filesystem::path& cwd) {
    ::signal(SIGPIPE, SIG_IGN);  // a tool may close its input before reading it all
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps the pipe ends from surviving exec; the dup2 copies on 0, 1 and 2 do not
    // carry the flag, so only those reach the program.
    if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // Failures in the child end it with 126 (no working folder) or 127 (exec failed), the
        // shell's codes, since no exception can reach the parent from here.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);

    CommandResult result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // With no input text the write end is closed at once, so the program reads end of file
    // immediately.
    if (stdin_text.empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    int open_outputs = 2;
    char buf[65536];
    while (open_outputs > 0 || in_fd >= 0) {
        pollfd fds[3];
        int n = 0;
        int out_idx = -1, err_idx = -1, in_idx = -1;
        if (out_pipe[0] >= 0) { fds[n] = {out_pipe[0], POLLIN, 0}; out_idx = n++; }
        if (err_pipe[0] >= 0) { fds[n] = {err_pipe[0], POLLIN, 0}; err_idx = n++; }
        if (in_fd >= 0) { fds[n] = {in_fd, POLLOUT, 0}; in_idx = n++; }
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [&](int idx, int& fd, std::string& sink) {
            // POLLHUP and POLLERR count as readable, so the read that follows returns 0 or fails
            // and that output is then closed.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, static_cast<std::size_t>(got));
            } else {
                ::close(fd);
                fd = -1;
                --open_outputs;
            }
        };
        drain(out_idx, out_pipe[0], result.out);
        drain(err_idx, err_pipe[0], result.err);
        if (in_idx >= 0 && (fds[in_idx].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = ::write(in_fd, stdin_text.data() + written, stdin_text.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            // A failed write, such as EPIPE when the program closed its input early (SIGPIPE is
            // ignored above), ends the input just as a complete write does.
            if (put <= 0 || written == stdin_text.size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program killed by a signal reports 128 plus the signal number, so SIGKILL gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

bool have_tool(const std::string& name) {
    // The name is passed as $0 rather than spliced into the script, so the shell never parses it
    // as code.
    return run_command({"sh", "-c", "command -v \"$0\" >/dev/null 2>&1", name}).exit_code == 0;
}

}  // namespace tavorel::test
