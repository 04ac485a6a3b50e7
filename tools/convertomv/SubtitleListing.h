// The subtitle entries of a container's two layers, as numbered-cue text or as JSON, for
// `convertomv info --subtitles`.
#pragma once

#include <string>

class ContainerReader;

namespace cli {

// Both layers in the numbered-cue layout, each under a "layer N: M entries" line.
std::string SubtitleText(const ContainerReader& reader);
// [[{"start_ms": .., "end_ms": .., "text": ".."}, ..], [..]]
std::string SubtitleJson(const ContainerReader& reader);

}  // namespace cli
