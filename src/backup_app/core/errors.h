#pragma once

#include <stdexcept>
#include <string>

namespace tavorel::core {

// Every failure of the engine; what() is the Portuguese message the user sees.
class BackupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The cancel flag was seen set. "Cancelado." from the file operations and the mirror,
// "Backup cancelado." from the local run, "Backup cancelado (FTP)." from the upload.
class CancelledError : public BackupError {
public:
    using BackupError::BackupError;
};

// A call into the file system failed; what() carries the system's own error text and the path.
class FileSystemError : public BackupError {
public:
    FileSystemError(int error_code, const std::string& path);
    int error_code() const { return error_code_; }

private:
    int error_code_;
};

// Writing into the output failed in a way that skipping the file cannot help (the disk is full,
// over quota, read-only or failing). The run or the mirror ends at once instead of skipping.
class DestinationWriteError : public FileSystemError {
public:
    using FileSystemError::FileSystemError;
};

// True for the write errors that mean the destination itself cannot take data:
// ENOSPC, EDQUOT, EROFS, EIO and EFBIG.
bool is_destination_write_failure(int error_code);

// "Não foi possível gravar no destino {destination}: {reason}" with the system's reason.
std::string destination_write_message(const std::string& destination, int error_code);
// The same with a reason of the caller's.
std::string destination_write_message(const std::string& destination, const std::string& reason);

}  // namespace tavorel::core
