// `convertomv watch` and the pieces `cdn` shares with it: where the web player lives and how a
// path is written for a shell or a URL.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cli {

// Cuts the container into CDN files (index FILE.SUFFIX, pieces in FILE/) through the library's
// export; returns the exit status, with the reason already on standard error when it is not 0.
int PackageCdn(const std::string& container, const std::string& suffix);
int RunWatch(const std::vector<std::string>& args);

// This program's own file; empty when the system does not say.
std::filesystem::path ProgramPath();
// The web player's folder: web/ of the build tree (beside tools/) or share/convertomv/web of an
// installation; empty when neither holds it.
std::filesystem::path PlayerFolder();
// A text as one word of a POSIX shell.
std::string ShellWord(const std::string& text);
// A relative path as the path of a URL, each byte outside the unreserved set escaped.
std::string UrlPath(const std::filesystem::path& relative);

}  // namespace cli
