/*
 * Sends a local file or folder tree to an FTP server, and checks that a connection and remote
 * folder work. Both public entry points follow the same steps: trim and root the remote folder,
 * refuse one with a line break, log in, make the folder level by level and change into it, then
 * send QUIT. They send QUIT whether or not the work succeeded, and rethrow any failure after the
 * connection is closed. For an upload, an Upload object binds the arguments, client and progress
 * tracker. A regular file goes through one_file and anything else through folder_tree, and both
 * send bytes through store_file.
 */
#include "backup_app/backup_engine/ftp_transfer.h"

#include <system_error>
#include <vector>

#include "backup_app/backup_engine/errors.h"
#include "backup_app/backup_engine/file_ops.h"
#include "backup_app/backup_engine/file_walk.h"
#include "backup_app/backup_engine/long_path.h"
#include "backup_app/backup_engine/progress.h"
#include "backup_app/backup_engine/source_listing.h"

namespace fs = std::filesystem;

namespace tavorel::backup_engine {

namespace {

const char* const CANCELLED = "Backup cancelado (FTP).";

// Checked for the remote folder and for each remote file name before either goes into a command.
bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// A remote folder holding a line break could only be sent cut in two; it is refused before
// anything reaches the server.
void check_base_remote(const std::string& base) {
    if (has_line_break(base)) throw BackupError("O diretório remoto do FTP contém quebra de linha (CR ou LF).");
}

// QUIT, or a plain close when QUIT fails; nothing here changes the operation's outcome.
void close_connection(FtpClient& ftp) noexcept {
    try {
        ftp.quit();
    } catch (...) {
    }
    ftp.close();
}

// Absolute, with symbolic links resolved as far as the path exists.
fs::path resolve_source(const fs::path& path) {
    std::error_code ec;
    // weakly_canonical resolves the part that exists and appends the rest lexically. If it reports
    // an error, the plain absolute path is used, so a failed resolution never stops the upload.
    fs::path abs = _absolute(path);
    fs::path real = fs::weakly_canonical(abs, ec);
    return ec ? abs : real;
}

// Reads up to a full block; shorter only at end of file.
std::size_t read_block(File& file, std::vector<char>& buffer) {
    std::size_t filled = 0;
    // file.read may return fewer bytes than asked, so the loop keeps reading and each send is a
    // full block except the last. A zero return ends this loop and also the caller's loop.
    while (filled < buffer.size()) {
        std::size_t n = file.read(buffer.data() + filled, buffer.size() - filled);
        if (n == 0) break;
        filled += n;
    }
    return filled;
}

// One upload: its connection, progress state and block buffer.
struct Upload {
    // These are references, so an Upload must not outlive the arguments, client and tracker that
    // upload_to_ftp passes in.
    const UploadToFtpArgs& args;
    FtpClient& ftp;
    ProgressTracker& progress;
    // Allocated once per upload and reused for every block of every file.
    std::vector<char> buffer = std::vector<char>(BLOCK_SIZE);

    // Opens the local file, then TYPE I, a data connection and STOR, the file's bytes in blocks
    // with a block step after each, and the final reply. throws CancelledError, BackupError
    void store_file(const fs::path& local, const std::string& remote_name, const std::string& current_file) {
        // The local file is opened before any command, so a file that cannot be opened fails
        // before the server sees TYPE or STOR.
        File file = _open_long(local, OpenMode::read_bytes);
        if (has_line_break(remote_name)) throw FtpError(FTP_LINE_BREAK_REASON);
        ftp.type_binary();
        ftp.begin_store(remote_name);
        try {
            for (;;) {
                std::size_t n = read_block(file, buffer);
                if (n == 0) break;
                ftp.send_data(buffer.data(), n);
                // Cancellation is checked after each block has been sent. The throw reaches the
                // catch below, which aborts the open store.
                if (args.cancel_event.is_set()) throw CancelledError(CANCELLED);
                progress.add_bytes(static_cast<std::int64_t>(n));
                progress.report(current_file);
            }
        } catch (...) {
            ftp.abort_store();
            throw;
        }
        ftp.finish_store();
    }

    std::string one_file(const fs::path& src, const std::string& base) {
        // The totals are one file of the local size, and the SIZE check below compares against
        // this same value.
        progress.set_totals(_stat_size(src), 1);
        progress.report("");

        const std::string name = src.filename().string();
        try {
            store_file(src, name, name);
        } catch (const BackupError& e) {
            emit(args.on_message, "FTP falhou ao enviar: " + src.string() + " (" + e.what() + ")");
            throw;
        }

        // The size check only warns. A SIZE that gives no value or fails leaves the upload counted
        // as done.
        try {
            std::optional<std::int64_t> remote_size = ftp.size(name);
            if (remote_size && *remote_size != progress.total_bytes())
                emit(args.on_message, "Aviso: tamanho FTP diferente (" + std::to_string(*remote_size) +
                                          " != " + std::to_string(progress.total_bytes()) + ").");
        } catch (const BackupError&) {
        }

        progress.report("");
        // Joins base and name with exactly one slash: base "/" gives "/a.txt", and base "/bk"
        // gives "/bk/a.txt".
        return (!base.empty() && base.back() == '/') ? base + name : base + "/" + name;
    }

    std::string folder_tree(const fs::path& src, const std::string& base) {
        // A missing or unreadable source must not pass for the upload of an empty folder.
        SourceListing listing = list_source(src);
        const std::vector<fs::path>& files = listing.files;
        // The totals cover every listed file before any transfer starts, so progress has its full
        // scale from the first report.
        progress.set_totals(total_size(files), static_cast<std::int64_t>(files.size()));
        progress.report("");
        report_unlisted(progress, listing.unlisted, "FTP");

        for (const fs::path& file : files) {
            if (args.cancel_event.is_set()) throw CancelledError(CANCELLED);
            // Remote names are relative to the current remote folder and use "/" separators:
            // source /data and file /data/x/y.txt give "x/y.txt".
            const std::string remote_path = file.lexically_relative(src).generic_string();
            const std::size_t slash = remote_path.rfind('/');
            // The file's parent folders are made under base first, so base "/bk" and "x/y.txt"
            // create "/bk/x". A top-level file needs none.
            if (slash != std::string::npos) _ftp_mkdirs(ftp, base + "/" + remote_path.substr(0, slash));

            // The size only feeds the skip record. If stat fails it stays 0, and store_file then
            // reports its own failure.
            std::int64_t size = 0;
            try {
                size = _stat_size(file);
            } catch (const BackupError&) {
            }

            const std::string file_path = file.string();
            try {
                store_file(file, remote_path, file_path);
            } catch (const CancelledError&) {
                throw;
            } catch (const BackupError& e) {
                progress.skip(file_path, size, "Arquivo ignorado (FTP): " + file_path + " (" + e.what() + ")");
                continue;
            }
            progress.file_done();
            progress.report(file_path);
        }

        progress.report("");
        progress.summary("FTP");
        // Returns the base folder, not the path of any file.
        return base;
    }
};

}  // namespace

// Trims ASCII whitespace at both ends and roots the path: "  bk \n" gives "/bk", and an empty or
// all-blank value gives "/". Inner spaces and a trailing slash are kept.
std::string _base_remote(const std::string& ftp_remote_dir) {
    const char* blanks = " \t\r\n\v\f";
    std::size_t first = ftp_remote_dir.find_first_not_of(blanks);
    if (first == std::string::npos) return "/";
    std::size_t last = ftp_remote_dir.find_last_not_of(blanks);
    std::string base = ftp_remote_dir.substr(first, last - first + 1);
    // base is non-empty here, because first found a non-blank character.
    if (base.front() != '/') base.insert(base.begin(), '/');
    return base;
}

FtpClient _ftp_connect(const std::string& host, int port, const std::string& user, const std::string& password,
                       std::chrono::milliseconds timeout) {
    FtpClient ftp(timeout);
    ftp.connect(host, port);
    ftp.login(user, password);  // on failure the client is dropped without QUIT
    return ftp;
}

// Sends MKD for each successive prefix and ignores every failure, so an existing level does not
// stop the rest. "a\\b//c" becomes "a/b//c" and sends "/a", "/a/b", "/a/b/c", skipping the empty
// segment.
void _ftp_mkdirs(FtpClient& ftp, const std::string& remote_path) noexcept {
    std::string path = remote_path;
    for (char& c : path)
        if (c == '\\') c = '/';
    std::string prefix;
    std::size_t pos = 0;
    // The <= lets a path without a trailing slash still yield its last segment.
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        if (next > pos) {
            prefix += "/" + path.substr(pos, next - pos);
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
    FtpClient ftp = _ftp_connect(args.ftp_host, args.ftp_port, args.ftp_user, args.ftp_pass, args.timeout);
    std::string pwd;
    try {
        _ftp_mkdirs(ftp, base);
        ftp.cwd(base);
        pwd = ftp.pwd();
        try {
            ftp.type_binary();
        } catch (const BackupError&) {
        }
    } catch (...) {
        close_connection(ftp);
        throw;
    }
    close_connection(ftp);
    return pwd;
}

// Returns the remote file path for a single file, or base for a folder tree.
std::string upload_to_ftp(const UploadToFtpArgs& args) {
    const fs::path src = resolve_source(args.source_path);
    const std::string base = _base_remote(args.ftp_remote_dir);
    check_base_remote(base);
    FtpClient ftp = _ftp_connect(args.ftp_host, args.ftp_port, args.ftp_user, args.ftp_pass, args.timeout);
    std::string result;
    try {
        _ftp_mkdirs(ftp, base);
        try {
            ftp.cwd(base);
        } catch (const BackupError&) {
            // The login folder stays current and the files go there.
        }
        ProgressTracker progress(args.on_progress, args.on_message, 0, 0);
        Upload upload{args, ftp, progress};
        std::error_code ec;
        // The error_code keeps this check from throwing. A source whose status cannot be read is
        // handled as a folder, and list_source then decides.
        if (fs::is_regular_file(src, ec))
            result = upload.one_file(src, base);
        else
            result = upload.folder_tree(src, base);
    } catch (...) {
        close_connection(ftp);
        throw;
    }
    close_connection(ftp);
    return result;
}

}  // namespace tavorel::backup_engine
