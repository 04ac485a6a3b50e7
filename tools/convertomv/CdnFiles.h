// Names of the CDN files the engine cuts from a container, as a player finds them: the index
// beside the container with its extension replaced, the pieces in a folder of the same name.
#pragma once

#include <cstddef>
#include <string>

namespace cli {

std::string CdnFolderOf(const std::string& container);
std::string CdnIndexOf(const std::string& container, const std::string& suffix);
// "KALO_A<tiles per face edge, 2 digits><stereo>_<batch, 5 digits>.<suffix>"
std::string CdnPieceName(int faceTiles, int stereo, size_t batch, const std::string& suffix);
std::string CdnPieceOf(const std::string& container, int faceTiles, int stereo, size_t batch, const std::string& suffix);

}  // namespace cli
