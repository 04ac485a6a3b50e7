// The options of `convert`, shared with the farm verbs that split a conversion over several
// processes and must take the very same options.
#pragma once

#include <string>
#include <vector>

#include "ConvertOmvFormat.h"

namespace cli {

struct ConvertOptions {
    std::string source;
    std::string output;
    std::string layout = "sphere360";
    bool stereo = false;
    std::string right;
    int resolution = omv::kTileEdge * 6;
    int speed = 2;
    int quality = 2;
    unsigned long long options = omv::kOptionAmbisonicWyzx;
    std::string workDir;
    bool json = false;
};

// Reads `convert`'s arguments (two file names and the options); returns an error text, or
// empty when the arguments make a job.
std::string ParseConvert(const std::vector<std::string>& args, ConvertOptions& o);
// English reason for a convert job's exit status.
std::string ConvertExitReason(int status, const ConvertOptions& o);

}  // namespace cli
