// `convertomv verify FILE.omb --cdn SUFFIX`: rebuilds every CDN file from the container with
// the checked container reader (not with the engine's packager) and compares it byte for byte
// with the file on disk.
#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "CdnFiles.h"
#include "Cli.h"
#include "container/ContainerReader.h"
#include "frame/FileIo.h"

namespace cli {
namespace {

// Rebuilds the CDN index and each piece in memory from the container and compares them with the
// files on disk. RunVerifyCdn reads the arguments; VerifyCdnFiles opens the container, assembles
// the index, then walks the batches in order, because the audio and subtitle positions carry over
// from one batch to the next. A file that differs is counted and the run goes on, while a
// container that cannot be read ends it at once. The order in which bytes are appended is the file
// format itself, so moving a call changes the result.
void PutU32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

// The whole file, or why not: "missing", "not a regular file", "cannot be read". A file longer
// than `expected` is not read beyond it, so its size cannot make the comparison allocate.
std::string ReadWhole(const std::string& path, uint64_t expected, std::vector<uint8_t>& bytes) {
    // The error_code form keeps a bad path from throwing; a status that could not be determined at
    // all counts as missing too.
    std::error_code ec;
    const auto status = std::filesystem::status(std::filesystem::u8path(path), ec);
    if (!std::filesystem::exists(status)) return "missing";
    // Tested before the open, since opening a FIFO can block and a device has no fixed size to
    // compare.
    if (!std::filesystem::is_regular_file(status)) return "not a regular file";
    FileHandle file(path, FileMode::Read);
    const int64_t size = file.IsOpen() ? file.Size() : -1;
    if (size < 0) return "cannot be read";
    if (static_cast<uint64_t>(size) > expected)
        return std::to_string(size) + " bytes, expected " + std::to_string(expected);
    bytes.resize(static_cast<size_t>(size));
    if (!file.Read(bytes.data(), bytes.size())) return "cannot be read";
    return {};
}

// The explicit empty test is needed because all_of is true for an empty range.
bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name of the piece pattern with this suffix: "KALO_A<2+ digits><stereo>_<5+ digits>.<suffix>".
bool IsPieceName(const std::string& name, const std::string& suffix) {
    const std::string prefix = "KALO_A", tail = "." + suffix;
    // This length test also keeps the subtraction for `middle` from wrapping below zero, and it
    // leaves at least one character there.
    if (name.size() <= prefix.size() + tail.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - tail.size());
    // "KALO_A080_00012.zip" leaves "080_00012": the cut is at 3 (two tile digits and the stereo
    // digit) and five digits follow. A second underscore fails AllDigits.
    const size_t cut = middle.find('_');
    return cut != std::string::npos && cut >= 3 && AllDigits(middle.substr(0, cut)) &&
           middle.size() - cut - 1 >= 5 && AllDigits(middle.substr(cut + 1));
}

// Streams per audio frame by the layout code; 0 for a code outside the table.
int StreamsOfLayout(int32_t code) {
    switch (code) {
        case 0: case 1: return 1;
        case 2: return 6;
        case 3: return 4;
        case 4: return 7;
        // With 0 the stream loop in VerifyCdnFiles makes no pass, so a piece still gets its audio
        // frame count and first frame number but no packets.
        default: return 0;
    }
}

// Saturated to the 64-bit range, as the packager's arithmetic is: a hostile frame rate or
// frame number must not make the conversion undefined.
int64_t Saturated(long double v) {
    // Written as a negation so that NaN lands here too. The bound lies a little under 2^63 (about
    // 9.223e18), so the cast below stays in range.
    if (!(v < 9.2e18L)) return INT64_MAX;
    if (v <= -9.2e18L) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// The time in microseconds at which frame `end` starts, cut to a whole number: frame 60 at
// 30000/1001 gives 60 * 1001 * 1000000 / 30000 = 2002000. The product is formed in long double, so
// it cannot overflow an integer, and a zero numerator is replaced by 1 to avoid dividing by zero.
int64_t EndMicros(uint32_t end, int64_t num, int64_t den) {
    return Saturated(static_cast<long double>(end) * den * 1000000 / (num == 0 ? 1 : num));
}

// "" when equal, else where the two differ.
std::string Compare(const std::vector<uint8_t>& expected, const std::vector<uint8_t>& actual) {
    // The common part is compared first, so a length difference is reported only when the shorter
    // file is a prefix of the longer one. Offsets count from 0.
    const size_t n = std::min(expected.size(), actual.size());
    for (size_t i = 0; i < n; ++i)
        if (expected[i] != actual[i]) return "differs at byte " + std::to_string(i);
    if (expected.size() != actual.size())
        return std::to_string(actual.size()) + " bytes, expected " + std::to_string(expected.size());
    return {};
}

}  // namespace

// Cuts the last four characters whatever they are, so "movie.omb" becomes "movie"; callers must
// pass a name with a three-letter extension.
std::string CdnFolderOf(const std::string& container) { return container.substr(0, container.size() - 4); }

std::string CdnIndexOf(const std::string& container, const std::string& suffix) {
    return CdnFolderOf(container) + "." + suffix;
}

// The widths are minimums: 8 tiles, stereo 1 and batch 12 give "KALO_A081_00012.", while batch
// 123456 takes six digits, which is why IsPieceName accepts longer numbers. The suffix is added
// outside the buffer, so its length is not bound by it.
std::string CdnPieceName(int faceTiles, int stereo, size_t batch, const std::string& suffix) {
    char name[64];
    std::snprintf(name, sizeof name, "KALO_A%02d%d_%05zu.", faceTiles, stereo, batch);
    return name + suffix;
}

std::string CdnPieceOf(const std::string& container, int faceTiles, int stereo, size_t batch, const std::string& suffix) {
    return CdnFolderOf(container) + "/" + CdnPieceName(faceTiles, stereo, batch, suffix);
}

// Puts the verdict on standard output and the reason on standard error, and returns the status so
// that a caller can end with it directly.
int VerifyCdnFailed(const std::string& path, const std::string& reason) {
    std::printf("FAILED\n");
    std::fprintf(stderr, "convertomv: %s: %s\n", path.c_str(), reason.c_str());
    return kExitVerifyFailed;
}

int VerifyCdnFiles(const std::string& path, const std::string& suffix) {
    ContainerReader reader;
    // The expected bytes all come from the container, so nothing is compared when it does not
    // open.
    if (!reader.Open(path, true)) {
        std::printf("verify: %s\n", reader.Error().c_str());
        return VerifyCdnFailed(path, "the container is damaged (" + reader.Error() + "); its CDN files cannot be trusted");
    }
    // The packager refuses these containers; pieces cut from one are not trusted either.
    if (const std::vector<std::string> problems = reader.CheckPackagingProblems(); !problems.empty()) {
        for (const std::string& problem : problems) std::printf("verify: %s\n", problem.c_str());
        return VerifyCdnFailed(path, "the container is damaged (" + problems.front() + "); its CDN files cannot be trusted");
    }
    const ContainerHeader& h = reader.Header();
    int failures = 0;
    // Counts and prints a problem without stopping, so one run names every file that differs, even
    // when the index itself is missing.
    auto check = [&](const std::string& file, const std::vector<uint8_t>& expected) {
        std::vector<uint8_t> actual;
        // The limit is one byte above the rebuilt size, so a file with a single extra byte is
        // still read and Compare can find an earlier difference in it.
        std::string problem = ReadWhole(file, expected.size() + 1, actual);
        if (problem.empty()) problem = Compare(expected, actual);
        if (!problem.empty()) {
            ++failures;
            std::printf("%s: %s\n", file.c_str(), problem.c_str());
        }
    };

    // Index: the header fields as stored (from the version to the comment's end), padding,
    // then the batch list.
    std::vector<uint8_t> raw(static_cast<size_t>(kHeaderFixedSize + h.sComment.size()));
    // The header is read again as bytes instead of being written out from the parsed fields, so
    // the index is held against exactly what the container stores.
    FileHandle container(path, FileMode::Read);
    if (!container.Read(raw.data(), raw.size())) {
        return VerifyCdnFailed(path, "cannot read the container's header");
    }
    // The first 16 bytes are dropped before padding, so alignment counts from the start of the
    // index: 117 raw bytes leave 101, padded to 104.
    std::vector<uint8_t> index(raw.begin() + 16, raw.end());
    while (index.size() % 8 != 0) index.push_back(0);
    const auto& directory = reader.Directory();
    PutU32(index, static_cast<uint32_t>(directory.size()));
    for (const BatchEntry& e : directory) {
        PutU32(index, e.iFirstFrame);
        PutU32(index, e.iEndFrame);
    }
    check(CdnIndexOf(path, suffix), index);

    const uint32_t k = static_cast<uint32_t>(h.iFaceTiles);
    // Six cube faces of k by k tiles: k = 8 gives 384.
    const uint32_t tiles = 6 * k * k;
    const int streams = StreamsOfLayout(h.iAudioLayoutCode);
    const auto& subtitles = reader.Subtitles()[0];
    // Both positions live outside the loop: each batch starts where the one before stopped, so no
    // audio frame or subtitle is repeated or skipped between pieces.
    int64_t nextAudio = 0;
    size_t nextSubtitle = 0;
    for (size_t b = 0; b < directory.size(); ++b) {
        BatchRecords records;
        if (!reader.ReadBatchRecords(b, records)) {
            return VerifyCdnFailed(path, "batch " + std::to_string(b) + ": " + reader.Error());
        }
        std::vector<uint8_t> piece;
        // A piece opens with four zero bytes, then five bytes per index record: the marker and the
        // size from slot 0.
        PutU32(piece, 0);
        for (const TileFrameIndex& r : records.vIndex) {
            piece.push_back(r.marker[0]);
            PutU32(piece, r.size[0]);
        }
        Append(piece, records.vExposure);
        Append(piece, records.vCornerLevels);
        // Packets are grouped by tile: those of tile 0 come first, then those of tile 1, and so
        // on.
        for (uint32_t t = 0; t < tiles; ++t) {
            std::vector<TilePacket> packets;
            if (!reader.ReadTilePackets(records, t, 0, packets)) {
                return VerifyCdnFailed(path, "batch " + std::to_string(b) + " tile " + std::to_string(t) + ": " +
                                                 reader.Error());
            }
            for (const TilePacket& p : packets) Append(piece, p.data);
        }
        // The batch takes the audio frames that start before its end, and the subtitles too.
        const int64_t end = EndMicros(directory[b].iEndFrame, h.iFrameRateNum, h.iFrameRateDen);
        // The quotient is truncated: at 48000 Hz with 960 samples per frame, an end of 2002000
        // gives 100.1, so audio stops after frame 99. The container's total caps it.
        const int64_t audioEnd = std::min<int64_t>(
            Saturated(static_cast<long double>(h.iAudioSampleRate) * end /
                      (static_cast<long double>(h.iSamplesPerAudioFrame) * 1000000)),
            h.lTotalAudioFrameNum);
        const int64_t firstAudio = nextAudio;
        // The maximum keeps the position from moving back when a batch ends earlier than the last
        // one did, so the count written below is never negative.
        nextAudio = std::max(nextAudio, audioEnd);
        // Subtitle times are milliseconds, widened before the multiplication so it cannot wrap.
        // One that starts exactly at `end` goes to the next batch, and the walk stops at the first
        // such entry, so it relies on subtitles ordered by start.
        const size_t firstSubtitle = nextSubtitle;
        while (nextSubtitle < subtitles.size() && int64_t{subtitles[nextSubtitle].iStart} * 1000 < end) ++nextSubtitle;
        PutU32(piece, static_cast<uint32_t>(nextAudio - firstAudio));
        PutU32(piece, static_cast<uint32_t>(nextSubtitle - firstSubtitle));
        // Both counts are present in each piece, but the first frame number only when there is
        // audio: this part takes 12 bytes with audio and 8 without.
        if (nextAudio > firstAudio) PutU32(piece, static_cast<uint32_t>(firstAudio));
        for (int64_t f = firstAudio; f < nextAudio; ++f) {
            for (int s = 0; s < streams; ++s) {
                std::vector<uint8_t> packet;
                if (!reader.ReadAudioPacket(static_cast<uint32_t>(f), s, packet)) {
                    return VerifyCdnFailed(path, "audio frame " + std::to_string(f) + ": " + reader.Error());
                }
                // An empty packet leaves no length field either, so a piece can hold fewer packets
                // than frames times streams.
                if (packet.empty()) continue;
                PutU32(piece, static_cast<uint32_t>(packet.size()));
                Append(piece, packet);
            }
        }
        for (size_t i = firstSubtitle; i < nextSubtitle; ++i) {
            PutU32(piece, subtitles[i].iStart);
            PutU32(piece, subtitles[i].iEnd);
            // The length counts UTF-16 units, not bytes: "Hi" stores 2 and is followed by four
            // bytes, the low byte of each unit first.
            PutU32(piece, static_cast<uint32_t>(subtitles[i].text.size()));
            for (char16_t c : subtitles[i].text) {
                piece.push_back(static_cast<uint8_t>(c));
                piece.push_back(static_cast<uint8_t>(c >> 8));
            }
        }
        check(CdnPieceOf(path, h.iFaceTiles, h.iStereo, b, suffix), piece);
    }
    // Pieces an older packaging left that the index does not list: a player never asks for
    // them, but they are not this container's and the packager removes them.
    std::set<std::string> listed;
    // The names carry this container's tile count and stereo digit, so leftover pieces of another
    // grid count as stale as well.
    for (size_t b = 0; b < directory.size(); ++b) listed.insert(CdnPieceName(h.iFaceTiles, h.iStereo, b, suffix));
    std::vector<std::string> stale;
    std::error_code ec;
    // A missing folder sets `ec` and ends the loop at once; its absent pieces have already been
    // counted by `check`.
    for (std::filesystem::directory_iterator it(std::filesystem::u8path(CdnFolderOf(path)), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = PathToUtf8(it->path().filename());
        if (IsPieceName(name, suffix) && listed.count(name) == 0) stale.push_back(name);
    }
    // Directory order is unspecified; sorting makes the report repeatable.
    std::sort(stale.begin(), stale.end());
    for (const std::string& name : stale) {
        ++failures;
        std::printf("%s/%s: stale piece, not listed by the index\n", CdnFolderOf(path).c_str(), name.c_str());
    }
    std::printf("cdn: index and %zu piece(s)%s\n", directory.size(), failures ? "" : ": ok");
    if (failures > 0)
        return VerifyCdnFailed(path, "the CDN files do not match the container (" + std::to_string(failures) +
                                         " problem(s))");
    std::printf("OK\n");
    return kExitOk;
}

// Options and file may come in any order, and a repeated --cdn replaces the earlier suffix. A lone
// "-" is taken as a file name.
int RunVerifyCdn(const std::vector<std::string>& args) {
    std::string path, suffix;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--cdn") {
            if (i + 1 >= args.size()) return UsageError("--cdn needs the suffix of the CDN files");
            suffix = args[++i];
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            return UsageError("unknown option '" + args[i] + "'");
        } else if (path.empty()) {
            path = args[i];
        } else {
            return UsageError("verify takes one container file");
        }
    }
    if (path.empty() || suffix.empty()) return UsageError("verify --cdn takes a container file and a suffix");
    // Five characters are the least that leave a name once CdnFolderOf has cut four.
    if (path.size() < 5) return UsageError("the container's name has no extension");
    return VerifyCdnFiles(path, suffix);
}

}  // namespace cli
