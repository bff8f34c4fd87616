#include "backup_app/ftp/ftp_transfer.h"

#include <system_error>
#include <vector>

#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/file_walk.h"
#include "backup_app/core/left_out_folders.h"
#include "backup_app/core/long_path.h"
#include "backup_app/core/progress.h"
#include "backup_app/core/source_listing.h"
#include "backup_app/ftp/ftp_safe_store.h"

namespace fs = std::filesystem;

namespace tavorel::ftp {

namespace {

const char* const CANCELLED = "Backup cancelado (FTP).";

// Remote names and log lines are UTF-8 whatever the system's code page.
std::string utf8(const std::u8string& text) { return {reinterpret_cast<const char*>(text.data()), text.size()}; }

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// A remote folder holding a line break could only be sent cut in two; it is refused before
// anything reaches the server.
void check_base_remote(const std::string& base) {
    if (has_line_break(base)) throw core::BackupError("O diretório remoto do FTP contém quebra de linha (CR ou LF).");
}

// Absolute, with symbolic links resolved as far as the path exists.
fs::path resolve_source(const fs::path& path) {
    std::error_code ec;
    fs::path abs = core::_absolute(path);
    fs::path real = fs::weakly_canonical(abs, ec);
    return ec ? abs : real;
}

FtpTls tls_of(const UploadToFtpArgs& args) {
    return {.enabled = args.ftp_tls, .fingerprint = args.ftp_tls_fingerprint};
}

// One upload: its connection and the way it stores files there, progress state and block buffer.
struct Upload {
    const UploadToFtpArgs& args;
    FtpClient& ftp;
    core::ProgressTracker& progress;
    FtpSafeStore safe_store{ftp, args.on_message};
    std::vector<char> buffer = std::vector<char>(core::BLOCK_SIZE);

    // Reads up to a full block; shorter only at end of file.
    std::size_t read_block(core::File& file) {
        std::size_t filled = 0;
        while (filled < buffer.size()) {
            char* at = buffer.data() + filled;
            const std::size_t wanted = buffer.size() - filled;
            std::size_t n = args.read_local ? args.read_local(file, at, wanted) : file.read(at, wanted);
            if (n == 0) break;
            filled += n;
        }
        return filled;
    }

    // Opens the local file, then stores it through the connection's safe store, its bytes sent
    // in blocks with a block step after each.
    // throws CancelledError, FtpFileError (this file failed), BackupError (the upload cannot go on)
    void store_file(const fs::path& local, const std::string& remote_name, const std::string& current_file) {
        core::File file;
        try {
            file = core::_open_long(local, core::OpenMode::read_bytes);
        } catch (const core::BackupError& e) {
            throw FtpFileError(e.what());
        }
        if (has_line_break(remote_name)) throw FtpFileError(FTP_LINE_BREAK_REASON);
        safe_store.store(remote_name, [&] {
            std::int64_t sent = 0;
            for (;;) {
                std::size_t n = read_block(file);
                if (n == 0) break;
                ftp.send_data(buffer.data(), n);
                sent += static_cast<std::int64_t>(n);
                args.cancel_event.throw_if_set(CANCELLED);
                progress.add_bytes(static_cast<std::int64_t>(n));
                progress.report(current_file);
            }
            return sent;
        });
    }

    // Ends the session and logs in anew, into the base folder: the store cut short in TLS may
    // have cost the session every data connection must resume. What the safe store learned of
    // the server stays. throws FtpCertificateError, BackupError
    void reconnect(const std::string& base) {
        FtpSession(std::move(ftp)).end();
        FtpSession fresh =
            _ftp_connect(args.ftp_host, args.ftp_port, args.ftp_user, args.ftp_pass, args.timeout, tls_of(args));
        ftp = std::move(fresh.client());
        ftp.cwd(base);
    }

    std::string one_file(const fs::path& src, const std::string& base) {
        std::vector<fs::path> locals{src};
        if (!args.companion.empty()) locals.push_back(args.companion);
        std::int64_t total = 0;
        for (const fs::path& local : locals) total += core::_stat_size(local);
        progress.set_totals(total, static_cast<std::int64_t>(locals.size()));
        progress.report("");

        const std::string name = args.remote_name.empty() ? utf8(src.filename().u8string()) : args.remote_name;
        for (std::size_t i = 0; i < locals.size(); ++i) {
            const fs::path& local = locals[i];
            std::string local_name = utf8(local.filename().u8string());
            if (!args.remote_name.empty()) local_name = i == 0 ? name : name + ".sha256";
            try {
                // The size is checked on the server before the file takes its name.
                store_file(local, local_name, local_name);
            } catch (const core::BackupError& e) {
                core::emit(args.on_message, "FTP falhou ao enviar: " + utf8(local.u8string()) + " (" + e.what() + ")");
                throw;
            }
        }

        progress.report("");
        return (!base.empty() && base.back() == '/') ? base + name : base + "/" + name;
    }

    std::string folder_tree(const fs::path& src, const std::string& base) {
        // A missing or unreadable source must not pass for the upload of an empty folder.
        std::vector<fs::path> left_out = core::folders_inside_source(src, args.leave_out);
        if (!left_out.empty()) core::emit(args.on_message, core::left_out_line(left_out));
        core::SourceListing listing = core::list_source(src, {.folders = std::move(left_out)});
        const std::vector<fs::path>& files = listing.files;
        progress.set_totals(core::total_size(files), static_cast<std::int64_t>(files.size()));
        progress.report("");
        core::report_unlisted(progress, listing.unlisted, "FTP");

        // What the server answered the last file it refused: when it took none, the upload
        // fails with it rather than pass for a backup.
        std::string last_refusal;
        std::int64_t accepted = 0;
        for (const fs::path& file : files) {
            args.cancel_event.throw_if_set(CANCELLED);
            if (ftp.tls_session_spent()) reconnect(base);
            const std::string remote_path = utf8(file.lexically_relative(src).generic_u8string());
            const std::size_t slash = remote_path.rfind('/');
            if (slash != std::string::npos) _ftp_mkdirs(ftp, base + "/" + remote_path.substr(0, slash));

            std::int64_t size = 0;
            try {
                size = core::_stat_size(file);
            } catch (const core::BackupError&) {
            }

            const std::string file_path = utf8(file.u8string());
            try {
                store_file(file, remote_path, file_path);
            } catch (const core::CancelledError&) {
                throw;
            } catch (const FtpFileError& e) {
                if (!e.server_reply().empty()) last_refusal = e.server_reply();
                progress.skip(file_path, size, "Arquivo ignorado (FTP): " + file_path + " (" + e.what() + ")");
                continue;
            } catch (const core::BackupError& e) {
                // The connection or TLS failed: no later file could go either.
                core::emit(args.on_message, "FTP falhou ao enviar: " + file_path + " (" + e.what() + ")");
                throw;
            }
            ++accepted;
            progress.file_done();
            progress.report(file_path);
        }
        // The tree's empty folders, made as the files' folders are: a folder that exists already
        // refuses MKD, and that is fine.
        for (const fs::path& folder : listing.empty_folders) {
            args.cancel_event.throw_if_set(CANCELLED);
            _ftp_mkdirs(ftp, base + "/" + utf8(folder.lexically_relative(src).generic_u8string()));
        }
        if (accepted == 0 && !last_refusal.empty())
            throw core::BackupError("O servidor FTP não aceitou nenhum arquivo: " + last_refusal);

        progress.report("");
        progress.summary("FTP");
        return base;
    }
};

}  // namespace

std::string _base_remote(const std::string& ftp_remote_dir) {
    const char* blanks = " \t\r\n\v\f";
    std::size_t first = ftp_remote_dir.find_first_not_of(blanks);
    if (first == std::string::npos) return "/";
    std::size_t last = ftp_remote_dir.find_last_not_of(blanks);
    std::string base = ftp_remote_dir.substr(first, last - first + 1);
    if (base.front() != '/') base.insert(base.begin(), '/');
    return base;
}

FtpSession _ftp_connect(const std::string& host, int port, const std::string& user, const std::string& password,
                        std::chrono::milliseconds timeout, const FtpTls& tls) {
    FtpClient ftp(timeout);
    ftp.connect(host, port, tls);
    ftp.login(user, password);  // on failure the client is dropped without QUIT
    return FtpSession(std::move(ftp));
}

void _ftp_mkdirs(FtpClient& ftp, const std::string& remote_path) noexcept {
    std::string path = remote_path;
    for (char& c : path)
        if (c == '\\') c = '/';
    std::string prefix;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        if (next > pos) {
            prefix += '/';
            prefix.append(path, pos, next - pos);
            try {
                ftp.mkd(prefix);
            } catch (...) {
            }
        }
        pos = next + 1;
    }
}

std::string test_ftp_connection(const TestFtpConnectionArgs& args) {
    const std::string base = _base_remote(args.ftp_remote_dir);
    check_base_remote(base);
    FtpSession session = _ftp_connect(args.ftp_host, args.ftp_port, args.ftp_user, args.ftp_pass, args.timeout,
                                      {.enabled = args.ftp_tls, .fingerprint = args.ftp_tls_fingerprint});
    FtpClient& ftp = session.client();
    _ftp_mkdirs(ftp, base);
    ftp.cwd(base);
    std::string pwd = ftp.pwd();
    try {
        ftp.type_binary();
    } catch (const core::BackupError&) {
    }
    return pwd;
}

std::string upload_to_ftp(const UploadToFtpArgs& args) { return upload_to_ftp_checked(args).remote_path; }

UploadResult upload_to_ftp_checked(const UploadToFtpArgs& args) {
    const fs::path src = resolve_source(args.source_path);
    std::string base = _base_remote(args.ftp_remote_dir);
    if (!args.remote_subfolder.empty())
        base = (base.back() == '/' ? base : base + "/") + args.remote_subfolder;
    check_base_remote(base);
    FtpSession session =
        _ftp_connect(args.ftp_host, args.ftp_port, args.ftp_user, args.ftp_pass, args.timeout, tls_of(args));
    FtpClient& ftp = session.client();
    _ftp_mkdirs(ftp, base);
    // Files stored anywhere else than the base folder would be lost to the user: a base folder
    // that cannot be entered ends the upload with the server's reply.
    ftp.cwd(base);
    core::ProgressTracker progress(args.on_progress, args.on_message, 0, 0);
    Upload upload{args, ftp, progress};
    std::error_code ec;
    std::string remote = fs::is_regular_file(src, ec) ? upload.one_file(src, base) : upload.folder_tree(src, base);
    return {.remote_path = std::move(remote), .size_confirmed = upload.safe_store.sizes_confirmed()};
}

}  // namespace tavorel::ftp
