#pragma once

#include <stdexcept>
#include <string>

namespace tavorel::backup_engine {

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

}  // namespace tavorel::backup_engine
