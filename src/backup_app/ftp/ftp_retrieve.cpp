/*
 * Reads remote files through FtpClient's retrieve calls: a bounded stretch into memory, or a whole
 * file into a local one through platform::write_file_atomically. Every path that starts a retrieve
 * ends it with finish_retrieve or abort_retrieve, including when an exception is thrown, so the
 * control connection can take the next command.
 */
#include "backup_app/ftp/ftp_retrieve.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "backup_app/core/errors.h"
#include "backup_app/core/file_ops.h"
#include "backup_app/core/long_path.h"
#include "backup_app/platform/atomic_file.h"
#include "backup_app/platform/path_text.h"
#include "backup_app/platform/system_errors.h"

namespace tavorel::ftp {

using core::_long;
using core::BLOCK_SIZE;
using core::DestinationWriteError;
using core::FileSystemError;
using core::is_destination_write_failure;

std::string read_remote_range(FtpClient& ftp, const std::string& remote_name, std::int64_t offset,
                              std::int64_t size) {
    std::string bytes;
    // A zero or negative size returns empty without sending REST or RETR.
    if (size <= 0) return bytes;
    ftp.begin_retrieve(remote_name, offset);
    try {
        std::vector<char> buffer(64 * 1024);
        while (static_cast<std::int64_t>(bytes.size()) < size) {
            // Never asks for more than what is still missing, so at most `size` bytes are read:
            // for size 100000, 65536 bytes first, then 34464.
            const auto wanted = std::min<std::int64_t>(size - static_cast<std::int64_t>(bytes.size()),
                                                       static_cast<std::int64_t>(buffer.size()));
            const std::size_t n = ftp.receive_data(buffer.data(), static_cast<std::size_t>(wanted));
            if (n == 0) break;
            bytes.append(buffer.data(), n);
        }
        // When the stretch reached the end of the file (the usual case: the end records of an
        // archive), the server closes the data connection right after it and the transfer ends
        // cleanly; only a file that goes on needs ABOR. Either answer comes at once.
        char probe = 0;
        // Fewer bytes than asked means the file ended, so the transfer already closed. Otherwise
        // one more byte is read: 0 means the server closed right at the end, and anything else
        // means the file goes on, so it falls through to ABOR below.
        if (static_cast<std::int64_t>(bytes.size()) < size || ftp.receive_data(&probe, 1) == 0) {
            ftp.finish_retrieve();
            return bytes;
        }
    } catch (...) {
        ftp.abort_retrieve();
        throw;
    }
    ftp.abort_retrieve();
    return bytes;
}

std::int64_t download_to_file(FtpClient& ftp, const FtpDownloadArgs& args) {
    args.cancel_event.throw_if_set(args.cancelled_message);
    // Stays empty when SIZE is refused with a reply code.
    std::optional<std::int64_t> expected;
    try {
        expected = ftp.size(args.remote_name);
    } catch (const FtpError& e) {
        if (e.reply_code() == 0) throw;  // a server that does not know SIZE: the size goes unchecked
    }
    std::int64_t received = 0;
    const std::filesystem::path target = _long(args.local_path);
    try {
        // The size check below runs inside the callback, so a short transfer throws before the
        // temporary file would take the target's name.
        platform::write_file_atomically(target, [&](const platform::ContentSink& sink) {
            ftp.begin_retrieve(args.remote_name);
            try {
                std::vector<char> buffer(BLOCK_SIZE);
                for (;;) {
                    const std::size_t n = ftp.receive_data(buffer.data(), buffer.size());
                    if (n == 0) break;
                    sink(std::string_view(buffer.data(), n));
                    received += static_cast<std::int64_t>(n);
                    if (args.on_progress) args.on_progress(received, expected);
                    // A cancellation thrown here reaches the catch below, which aborts the
                    // transfer.
                    args.cancel_event.throw_if_set(args.cancelled_message);
                }
            } catch (...) {
                ftp.abort_retrieve();
                throw;
            }
            // The transfer reply is read before the length is compared, so the connection stays in
            // step even when the file arrived short.
            ftp.finish_retrieve();
            if (expected && *expected != received)
                throw FtpError("O arquivo " + args.remote_name + " chegou incompleto do servidor FTP: " +
                               std::to_string(received) + " de " + std::to_string(*expected) + " bytes.");
        });
    } catch (const platform::FileError& e) {
        const std::string where = platform::utf8_text(args.local_path);
        // Local failures are split into write failures at the destination and other file system
        // errors, both naming the path as UTF-8 text.
        if (is_destination_write_failure(e.error_code()))
            throw DestinationWriteError(e.error_code(), where);
        throw FileSystemError(e.error_code(), where);
    }
    return received;
}

}  // namespace tavorel::ftp
