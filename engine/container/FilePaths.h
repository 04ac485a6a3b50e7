// File-system helpers for the container code; names are UTF-8 on every platform.
#pragma once

#include <filesystem>
#include <string>

#include "frame/FileIo.h"

bool FileExists(const std::string& name);
// True when the file is gone afterwards (also when it never existed).
bool RemoveFile(const std::string& name);
// Renames, replacing nothing: false when the target exists or the rename fails.
bool RenameFile(const std::string& from, const std::string& to);
