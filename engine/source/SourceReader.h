// The engine's only way to get pictures and audio packets out of a source.
#pragma once

#include <atomic>
#include <cstdint>

class SourceReader {
public:
    SourceReader() = default;
    virtual ~SourceReader() = default;
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;

    // Opens a source video (or audio-only file when bAllowNoVideo) or an HDR picture.
    bool OpenSource(const char* szPath, bool bAllowNoVideo = false);
    // Releases everything that belongs to the open source; the layout settings stay.
    void CloseSource();

    // Layout settings written by the job-starting exports before a source is opened.
    bool isSphere = true;
    bool isStereo = false;
    bool is180 = false;
    int32_t iAudioLayout = 1;
    bool bFlipSource = false;
    bool bOutput444 = false;
    // No further pushed pictures will come; set on cancel.
    std::atomic<bool> bAbort{false};
};
