// The subtitle file parser: every input is read as a cue file in the encoding its first bytes
// name, cleaned, and written into a subtitle part as the subtitle job does.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "FuzzSupport.h"
#include "container/SubtitleParser.h"
#include "frame/ByteStreams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::MemoryFile file;
    const char* path = file.Fill(data, size).c_str();
    std::vector<SubtitleEntry> first, second;
    ParseSubtitleFile(path, first, nullptr, DetectSubtitleEncoding(path));
    CleanSubtitleList(first);
    // The same bytes once more in an encoding the signature may not name.
    ParseSubtitleFile(path, second, nullptr, static_cast<SubtitleEncoding>(size % 4));
    CleanSubtitleList(second);
    for (const auto* list : {&first, &second})
        for (const SubtitleEntry& e : *list)
            if (e.text.empty()) std::abort();  // cleaning drops empty texts
    bsMemWrite part;
    WriteSubtitlePart(part, first, second);
    if (part.GetLength() % 8 != 0) std::abort();
    return 0;
}
