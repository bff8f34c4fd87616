#include "backup_app/destination/ftp_destination.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <span>
#include <unordered_map>
#include <vector>

#include "backup_app/core/errors.h"
#include "backup_app/core/long_path.h"
#include "backup_app/destination/archive_facts.h"
#include "backup_app/destination/backup_names.h"
#include "backup_app/ftp/ftp_retrieve.h"
#include "backup_app/ftp/ftp_transfer.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/system_errors.h"
#include "backup_app/zip/zip_end_record.h"

namespace fs = std::filesystem;

namespace tavorel::destination {

namespace {

using ftp::FtpClient;
using ftp::FtpError;
using ftp::FtpItemKind;

// A folder backup deeper than this is no tree of ours (a server that lists a folder inside itself).
constexpr int MAX_FOLDER_DEPTH = 256;

// Whether a refused listing says the folder is not there: 550 (and 501 from pyftpdlib), which
// also stand for a folder the server will not show; either way it shows no backups.
bool is_missing_folder(const FtpError& e) { return e.reply_code() == 550 || e.reply_code() == 501; }

std::string join(const std::string& folder, const std::string& name) {
    return (!folder.empty() && folder.back() == '/') ? folder + name : folder + "/" + name;
}

// The time a name's timestamp stands for: the local time of the machine that made the backup,
// read here in this machine's time zone (usually the same one).
std::optional<double> name_time(const std::string& stamp) {
    std::tm tm{};
    if (std::sscanf(stamp.c_str(), "%d-%d-%d_%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<double>(t);
}

// Whether a failure left the connection usable: a reply refusing one thing, not the network.
bool is_refusal(const FtpError& e) { return e.reply_code() != 0; }

// The chain record of the archive at `path`, `size` bytes long, from its end alone (REST + RETR).
// throws FtpRestError (the server will not start part-way), FtpError
std::optional<ChainRecord> read_end_chain(FtpClient& ftp, const std::string& path, std::uint64_t size) {
    const auto tail_size = static_cast<std::int64_t>(std::min<std::uint64_t>(size, zip::ZIP_END_SEARCH_SIZE));
    const std::string tail =
        ftp::read_remote_range(ftp, path, static_cast<std::int64_t>(size) - tail_size, tail_size);
    if (static_cast<std::int64_t>(tail.size()) != tail_size) return std::nullopt;  // shorter than listed
    const auto end = zip::parse_zip_end_record(
        std::span(reinterpret_cast<const unsigned char*>(tail.data()), tail.size()), size,
        [&](void* buffer, std::size_t count, std::uint64_t offset) {
            const std::string bytes = ftp::read_remote_range(ftp, path, static_cast<std::int64_t>(offset),
                                                             static_cast<std::int64_t>(count));
            if (bytes.size() != count) return false;
            std::copy(bytes.begin(), bytes.end(), static_cast<char*>(buffer));
            return true;
        });
    if (!end) return std::nullopt;
    return zip::parse_chain_comment(end->comment);
}

// A retrieve on the kept connection, read in order; whatever is not read is aborted when it goes.
class FtpStream : public ByteStream {
public:
    explicit FtpStream(FtpClient& ftp) : ftp_(ftp) {}
    ~FtpStream() override {
        if (!ended_) ftp_.abort_retrieve();
    }
    FtpStream(const FtpStream&) = delete;
    FtpStream& operator=(const FtpStream&) = delete;

    std::size_t read(void* buffer, std::size_t size) override {
        if (ended_ || size == 0) return 0;
        const std::size_t n = ftp_.receive_data(buffer, size);
        if (n == 0) {
            ftp_.finish_retrieve();
            ended_ = true;
        }
        return n;
    }

    // Passes over `count` bytes; false when the file ends first.
    bool skip(std::uint64_t count) {
        std::vector<char> buffer(64 * 1024);
        while (count > 0) {
            const std::size_t n = read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size())));
            if (n == 0) return false;
            count -= n;
        }
        return true;
    }

private:
    FtpClient& ftp_;
    bool ended_ = false;
};

struct TreeItem {
    std::string path;  // relative to the folder walked, '/'-separated
    FtpItemKind kind = FtpItemKind::file;
    std::optional<std::int64_t> size;
};

// Every item below `root`, parents before their contents. The listing leaves out names that could
// reach outside the folder listed, so every path stays below `root`.
void walk_tree(FtpClient& ftp, const std::string& root, const std::string& relative, int depth,
               std::vector<TreeItem>& out) {
    if (depth > MAX_FOLDER_DEPTH)
        throw core::BackupError("Pastas aninhadas demais no servidor FTP: " + join(root, relative));
    const ftp::FtpListing listing = ftp.list(relative.empty() ? root : join(root, relative));
    for (const ftp::FtpListItem& item : listing.items) {
        const std::string path = relative.empty() ? item.name : relative + "/" + item.name;
        out.push_back({.path = path, .kind = item.kind, .size = item.size});
        if (item.kind == FtpItemKind::folder) walk_tree(ftp, root, path, depth + 1, out);
    }
}

}  // namespace

struct FtpDestination::Connection {
    ftp::FtpSession session;
};

FtpDestination::FtpDestination(FtpTarget target)
    : target_(std::move(target)), base_(ftp::_base_remote(target_.remote_dir)) {}

FtpDestination::~FtpDestination() { close(); }

void FtpDestination::close() noexcept { connection_.reset(); }

FtpDestination::Connection& FtpDestination::connection() const {
    // A connection that broke is dropped; the next call logs in anew.
    if (connection_ && !connection_->session.client().is_connected()) connection_.reset();
    if (!connection_)
        connection_ = std::make_unique<Connection>(Connection{ftp::_ftp_connect(
            target_.host, target_.port, target_.user, target_.password, target_.timeout,
            {.enabled = target_.tls, .fingerprint = target_.tls_fingerprint})});
    return *connection_;
}

FtpClient& FtpDestination::client() const { return connection().session.client(); }

std::string FtpDestination::remote_path(const std::string& name) const { return join(base_, name); }

std::string FtpDestination::describe() const {
    std::string text = "ftp://" + target_.host;
    if (target_.port != 21) text += ":" + std::to_string(target_.port);
    return text + base_;
}

std::vector<StoredBackup> FtpDestination::list_backups(const ListBackupsArgs& args) const {
    FtpClient& ftp = client();
    ftp::FtpListing listing;
    try {
        listing = ftp.list(base_);
    } catch (const FtpError& e) {
        if (is_missing_folder(e)) return {};  // no base folder yet: no backups
        throw;
    }

    // Only the source's own names; a link or an item of another kind is never a backup of ours.
    std::vector<const ftp::FtpListItem*> own;
    for (const ftp::FtpListItem& item : listing.items)
        if ((item.kind == FtpItemKind::file || item.kind == FtpItemKind::folder) &&
            is_own_backup_name(item.name, args.backup_prefix))
            own.push_back(&item);

    // An output with its checksum file is one backup; a checksum file alone is one of its own.
    std::unordered_map<std::string, const ftp::FtpListItem*> checksums;
    for (const ftp::FtpListItem* item : own)
        if (item->kind == FtpItemKind::file && item->name.ends_with(CHECKSUM_SUFFIX)) checksums[item->name] = item;
    std::vector<std::pair<StoredBackup, const ftp::FtpListItem*>> found;
    for (const ftp::FtpListItem* item : own) {
        if (item->kind == FtpItemKind::file && item->name.ends_with(CHECKSUM_SUFFIX)) continue;
        StoredBackup b{.name = item->name,
                       .kind = item->kind == FtpItemKind::folder ? BackupKind::folder : BackupKind::archive};
        if (b.kind == BackupKind::archive) b.size = item->size;
        b.has_checksum = b.kind == BackupKind::archive && checksums.erase(item->name + std::string(CHECKSUM_SUFFIX)) > 0;
        found.emplace_back(std::move(b), item);
    }
    for (const ftp::FtpListItem* item : own)
        if (checksums.count(item->name))
            found.emplace_back(StoredBackup{.name = item->name, .size = item->size, .checksum_only = true}, item);

    // The time: the listing's exact one (MLSD), else MDTM, else the one the name carries; a LIST
    // line's time is in the server's unknown time zone and is never used.
    const bool ask_mdtm = ftp.has_feature("MDTM");
    std::vector<StoredBackup> backups;
    for (auto& [b, item] : found) {
        const std::string path = remote_path(b.name);
        if (item->modify) {
            b.time = static_cast<double>(*item->modify);
        } else if (ask_mdtm) {
            if (auto t = ftp.mdtm(path)) b.time = static_cast<double>(*t);
        }
        if (!b.time)
            if (auto stamp = backup_name_timestamp(b.name, args.backup_prefix)) b.time = name_time(*stamp);
        if (b.kind == BackupKind::archive && !b.size) {
            try {
                b.size = ftp.size(path);
            } catch (const FtpError& e) {
                if (!is_refusal(e)) throw;
            }
        }
        if (b.kind == BackupKind::folder) {
            if (args.read_encryption) b.encrypted = false;
        } else if (!b.checksum_only && b.name.ends_with(".zip")) {
            if (args.read_chains) fill_chain(ftp, b);
            if (args.read_encryption) {
                try {
                    b.encrypted = read_stored_encryption(*this, b.name);
                } catch (const FtpError& e) {
                    if (!is_refusal(e)) throw;
                }
            }
        }
        backups.push_back(std::move(b));
    }
    // Newest first; a time that cannot be known comes last, and equal times keep the listing's order.
    std::stable_sort(backups.begin(), backups.end(), [](const StoredBackup& a, const StoredBackup& b) {
        return a.time.value_or(0.0) > b.time.value_or(0.0);
    });
    return backups;
}

void FtpDestination::fill_chain(FtpClient& ftp, StoredBackup& backup) const {
    if (!is_stored_archive(backup)) return;
    if (rest_refused_ || !backup.size) {
        backup.chain_unknown = true;
        return;
    }
    try {
        backup.chain = read_end_chain(ftp, remote_path(backup.name), static_cast<std::uint64_t>(*backup.size));
    } catch (const ftp::FtpRestError&) {
        rest_refused_ = true;
        backup.chain_unknown = true;
    } catch (const FtpError& e) {
        if (!is_refusal(e)) throw;
        backup.chain_unknown = true;  // the server would not give it: it may be of any chain
    }
}

void FtpDestination::read_chain(StoredBackup& backup) const { fill_chain(client(), backup); }

StoreResult FtpDestination::store(const StoreArgs& args) {
    const fs::path output = core::_absolute(args.output);
    std::error_code ec;
    const bool is_folder = fs::is_directory(output, ec);
    const std::string name = args.name.empty() ? platform::utf8_text(output.filename()) : args.name;
    const bool own_folder = !(is_folder && args.contents_only);
    if (own_folder) {
        if (!ftp::is_safe_ftp_name(name))
            throw core::BackupError("Nome impróprio para o servidor FTP: " + name);
        // A name that is taken is never replaced.
        std::vector<std::string> taken_names{name};
        if (!is_folder && args.with_checksum) taken_names.push_back(name + std::string(CHECKSUM_SUFFIX));
        ftp::FtpListing listing;
        try {
            listing = client().list(base_);
        } catch (const FtpError& e) {
            if (!is_missing_folder(e)) throw;
        }
        for (const ftp::FtpListItem& item : listing.items)
            for (const std::string& taken : taken_names)
                if (item.name == taken)
                    throw core::FileSystemError(platform::already_exists_code(), remote_path(taken));
    }
    // The upload has a connection of its own; the kept one would only sit idle meanwhile.
    close();
    ftp::UploadToFtpArgs upload{
        .source_path = output,
        .ftp_host = target_.host,
        .ftp_port = target_.port,
        .ftp_user = target_.user,
        .ftp_pass = target_.password,
        .ftp_remote_dir = target_.remote_dir,
        .ftp_tls = target_.tls,
        .ftp_tls_fingerprint = target_.tls_fingerprint,
        .on_progress = args.on_progress,
        .on_message = args.on_message,
        .cancel_event = args.cancel_event,
        .timeout = target_.timeout,
        .leave_out = args.leave_out,
    };
    if (is_folder) {
        if (own_folder) upload.remote_subfolder = name;
    } else {
        upload.remote_name = name;
        if (args.with_checksum) upload.companion = fs::path(output.native() + fs::path(std::string(CHECKSUM_SUFFIX)).native());
    }
    const ftp::UploadResult result = ftp::upload_to_ftp_checked(upload);
    return {.location = result.remote_path, .confirmed = result.size_confirmed};
}

std::unique_ptr<ByteStream> FtpDestination::read(const std::string& name, std::uint64_t offset) const {
    FtpClient& ftp = client();
    const std::string path = remote_path(name);
    if (offset > 0 && !rest_refused_) {
        try {
            ftp.begin_retrieve(path, static_cast<std::int64_t>(offset));
            return std::make_unique<FtpStream>(ftp);
        } catch (const ftp::FtpRestError&) {
            rest_refused_ = true;
        }
    }
    ftp.begin_retrieve(path);
    auto stream = std::make_unique<FtpStream>(ftp);
    stream->skip(offset);
    return stream;
}

bool FtpDestination::reads_ranges() const { return !rest_refused_; }

std::vector<StoredFile> FtpDestination::folder_files(const std::string& name) const {
    FtpClient& ftp = client();
    std::vector<TreeItem> tree;
    walk_tree(ftp, remote_path(name), "", 0, tree);
    std::vector<StoredFile> files;
    for (TreeItem& item : tree) {
        if (item.kind == FtpItemKind::folder) {
            files.push_back({.path = std::move(item.path), .folder = true});
        } else if (item.kind == FtpItemKind::file) {
            if (!item.size) {
                try {
                    item.size = ftp.size(join(remote_path(name), item.path));
                } catch (const FtpError& e) {
                    if (!is_refusal(e)) throw;
                }
            }
            files.push_back({.path = std::move(item.path), .size = item.size.value_or(0)});
        }
    }
    return files;
}

bool FtpDestination::remove(const StoredBackup& backup) {
    // After the connection failed once, the removals that follow would each wait for a new one.
    if (connection_lost_) return false;
    removal_failure_.clear();
    // Only a name of the base folder itself: nothing that could reach beyond it.
    if (!ftp::is_safe_ftp_name(backup.name)) return false;
    try {
        FtpClient& ftp = client();
        const std::string path = remote_path(backup.name);
        if (backup.kind == BackupKind::folder) {
            std::vector<TreeItem> tree;
            walk_tree(ftp, path, "", 0, tree);
            for (const TreeItem& item : tree)
                if (item.kind != FtpItemKind::folder) ftp.dele(join(path, item.path));
            // Parents come before their contents, so backwards is from the deepest up.
            for (auto it = tree.rbegin(); it != tree.rend(); ++it)
                if (it->kind == FtpItemKind::folder) ftp.rmd(join(path, it->path));
            ftp.rmd(path);
            return true;
        }
        ftp.dele(path);
        if (backup.has_checksum) {
            try {
                ftp.dele(path + std::string(CHECKSUM_SUFFIX));
            } catch (const FtpError& e) {
                // Left alone, it is listed as a checksum file without its archive and goes next time.
                if (!is_refusal(e)) throw;
            }
        }
        return true;
    } catch (const FtpError& e) {
        connection_lost_ = !is_refusal(e);
        removal_failure_ = e.what();
        return false;
    } catch (const std::exception& e) {
        removal_failure_ = e.what();
        return false;
    }
}

}  // namespace tavorel::destination
