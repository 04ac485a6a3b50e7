// Subtitle text files in the numbered-cue layout (an index line, a timing line
// "hh:mm:ss,mmm --> hh:mm:ss,mmm", a text line) turned into timed UTF-16 entries, and the
// subtitle part of a container written from two such lists. Parsing never fails: a broken
// cue, an unreadable file or a wrong encoding just gives fewer entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class iArc;
struct JobStatus;

struct SubtitleEntry {
    uint32_t iStartMs = 0;
    uint32_t iEndMs = 0;
    std::u16string text;

    bool operator==(const SubtitleEntry&) const = default;
};

enum class SubtitleEncoding {
    Utf8,     // starts with EF BB (the third signature byte is dropped by the cue loop)
    Utf16Le,  // starts with FF FE
    Utf16Be,  // starts with FE FF
    Ansi,     // anything else: UTF-8 when the whole file is valid UTF-8, else GBK
};

// Longest line the reader collects, in bytes or code units; a file that holds this much
// without a line end is read no further.
inline constexpr size_t kSubtitleLineLimit = 1048576;
// Longest timing line accepted, in characters.
inline constexpr size_t kSubtitleTimingLimit = 1024;
// Longest text stored in a container, in UTF-16 code units.
inline constexpr size_t kSubtitleTextLimit = 4096;
// Paths of this many bytes or more are not opened.
inline constexpr size_t kSubtitlePathLimit = 4096;

// From the first two bytes of the file; a file that does not open counts as Ansi.
SubtitleEncoding DetectSubtitleEncoding(const char* szPath);

// Appends the file's cues to `list` in file order. The job's iSubtitleDone follows the end
// time of the last accepted cue (the job may be null).
void ParseSubtitleFile(const char* szPath, std::vector<SubtitleEntry>& list, JobStatus* job,
                       SubtitleEncoding encoding);

// Trims tabs, line ends and spaces around every text and removes entries left empty.
void CleanSubtitleList(std::vector<SubtitleEntry>& list);

// The subtitle part: both counts, the entries of `first` then of `second` (texts cut to 4096
// code units), padded to a multiple of 8.
void WriteSubtitlePart(iArc& ar, const std::vector<SubtitleEntry>& first, const std::vector<SubtitleEntry>& second);
