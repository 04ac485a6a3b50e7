/*
 * Runs the filesystem calls with an error_code, so a failing call ends in a bool, not an
 * exception; removal is judged by looking again.
 */
#include "container/FilePaths.h"

#include <system_error>

bool FileExists(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(Utf8Path(name), ec);
}

bool RemoveFile(const std::string& name) {
    std::error_code ec;
    std::filesystem::remove(Utf8Path(name), ec);
    return !FileExists(name);
}

bool RenameFile(const std::string& from, const std::string& to) {
    if (FileExists(to)) return false;
    std::error_code ec;
    std::filesystem::rename(Utf8Path(from), Utf8Path(to), ec);
    return !ec;
}
