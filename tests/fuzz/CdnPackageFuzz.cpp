// CDN packaging and its check: every input, with its digest made to match, is packaged by the
// engine (index and pieces into a scratch folder), then the tool's `verify --cdn` rebuilds the
// files from the container with the checked reader and compares them.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Cli.h"
#include "FuzzSupport.h"
#include "container/CdnPackager.h"
#include "container/ContainerReader.h"

// The tool's reader opening (the tool's other commands are not linked into the harness).
namespace cli {
bool OpenReader(const std::string& path, ContainerReader& reader, bool verifyDigest) {
    return reader.Open(path, verifyDigest);
}
int UsageError(const std::string&) { return kExitUsage; }
int VerifyCdnFiles(const std::string& path, const std::string& suffix);
}  // namespace cli

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // verify --cdn reports on standard output, which would drown the fuzzer's own lines.
    return std::freopen("/dev/null", "w", stdout) != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemoryFile file;
    static fuzz::ScratchFolder scratch;
    // The packager writes beside the container: a link in the scratch folder gives the memory
    // file a container's name there.
    const std::string path = scratch / "input.omb";
    std::filesystem::create_symlink(file.Path(), path);
    std::vector<uint8_t> bytes(data, data + size);
    fuzz::FixContainerDigest(bytes);
    file.Fill(bytes.data(), bytes.size());

    CdnPackage package;
    if (LoadCdnPackage(path, "zip", package) == 0) {
        AttachCdnMedia(package, nullptr);
        WriteCdnFiles(package, nullptr);
    }
    cli::VerifyCdnFiles(path, "zip");
    scratch.Clear();
    return 0;
}
