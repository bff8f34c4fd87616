/*
 * Runs a verify or restore style command whose progress shows as one stderr line rewritten in
 * place. Each output path calls end_progress_line first, so ordinary lines never land in the
 * middle of a half-drawn progress line. Any exception becomes its message on stderr and status 1.
 */
#include "cli_checked_run.h"

#include <cstdio>
#include <iostream>

#include "backup_app/core/progress.h"
#include "backup_app/job/number_text.h"
#include "cli_console.h"

namespace tavorel::cli {

int run_checked_command(const std::function<int(CheckedIo&)>& body) {
    CheckedIo io;
    const bool tty = stderr_is_terminal();
    bool progress_shown = false;
    // "\r\033[K" returns to column 0 and erases the line, but only once a progress line has
    // actually been drawn.
    auto end_progress_line = [&] {
        if (progress_shown)
            std::fputs("\r\033[K", stderr);
        progress_shown = false;
    };
    io.engine.on_progress = [&](const core::ProgressInfo& p) {
        // Skipped when stderr is not a terminal, so redirected output never receives escape codes.
        if (!tty)
            return;
        std::fprintf(stderr, "\r\033[K%5.1f%%  %s / %s  ETA %s", p.percent,
                     job::_fmt_bytes(p.transferred_bytes).c_str(),
                     job::_fmt_bytes(p.total_bytes).c_str(),
                     job::_fmt_eta(p.eta_seconds).c_str());
        std::fflush(stderr);
        progress_shown = true;
    };
    io.to_stdout = [&](const std::string& line) {
        end_progress_line();
        std::cout << line << '\n' << std::flush;
    };
    io.to_stderr = [&](const std::string& line) {
        end_progress_line();
        // Flushing stdout first keeps earlier stdout lines ahead of this error on a shared
        // terminal.
        std::cout << std::flush;
        std::cerr << line << '\n' << std::flush;
    };
    io.engine.on_message = io.to_stdout;
    // Ctrl-C while body runs sets the engine's cancel event.
    const InterruptToCancel interrupt(io.engine.cancel_event);
    try {
        const int status = body(io);
        end_progress_line();
        return status;
    } catch (const std::exception& e) {
        // Clears the progress line so the error message starts at column 0.
        end_progress_line();
        std::cerr << e.what() << '\n';
        return 1;
    }
}

}  // namespace tavorel::cli
