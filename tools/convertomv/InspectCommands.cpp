// `convertomv info` and `preview`: read a finished container with the checked container
// reader (`verify` is in VerifyCommand.cpp).
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "Cli.h"
#include "OutputRule.h"
#include "SubtitleListing.h"
#include "container/ContainerReader.h"
#include "frame/FfmpegPtr.h"

namespace cli {
namespace {

// Maps the header's audio layout code to the wording that both output forms of info print. A code
// outside 0 to 4 still prints, as "unknown", instead of failing the command. The names go into the
// JSON without escaping, so a new one must hold no quote or backslash.
const char* AudioLayoutName(int code) {
    switch (code) {
        case 0: return "mono";
        case 1: return "stereo";
        case 2: return "six mono streams";
        case 3: return "four mono streams";
        case 4: return "seven mono streams (Ambisonic, decoded)";
        default: return "unknown";
    }
}

// Filled by Summarise in one pass over the batches. tile0Segments and tile0SegmentFrames grow
// together, so the count equals the length of the list, and the frames stand in the order the
// batches and their records are walked.
struct Summary {
    std::vector<BatchRecords> batches;
    uint64_t segmentStarts = 0;      // over all tiles and batches
    uint64_t tile0Segments = 0;
    std::vector<uint32_t> tile0SegmentFrames;  // first frames of tile 0's segments
};

// Reads the records of each batch in directory order and counts the index entries that start a
// segment. On false the summary is only partly filled and must not be used; the cause is in
// reader.Error(), which RunInfo prints.
bool Summarise(ContainerReader& reader, Summary& summary) {
    const ContainerHeader& h = reader.Header();
    // Six cube faces, each a square of iFaceTiles by iFaceTiles tiles: 4 gives 6 * 4 * 4 = 96.
    const uint32_t tiles = 6u * static_cast<uint32_t>(h.iFaceTiles) * static_cast<uint32_t>(h.iFaceTiles);
    for (size_t b = 0; b < reader.Directory().size(); ++b) {
        BatchRecords records;
        if (!reader.ReadBatchRecords(b, records)) return false;
        // Frame numbers in the records count from the start of their batch; this offset turns them
        // into frame numbers of the whole container. Frame 30 of a batch that begins at 120 is
        // listed as 150.
        const uint32_t first = reader.Directory()[b].iFirstFrame;
        for (uint32_t f = 0; f < records.iFrames; ++f) {
            for (uint32_t t = 0; t < tiles; ++t) {
                // The index holds all tiles of one frame, then all of the next. With 96 tiles,
                // frame 2 and tile 5 are found at 2 * 96 + 5 = 197.
                if (records.vIndex[static_cast<size_t>(f) * tiles + t].marker[0] != 128) continue;
                ++summary.segmentStarts;
                if (t == 0) {
                    ++summary.tile0Segments;
                    summary.tile0SegmentFrames.push_back(first + f);
                }
            }
        }
        // Moved last, because the loops above still read the records.
        summary.batches.push_back(std::move(records));
    }
    return true;
}

// Length of the well-formed UTF-8 sequence that starts at text[at] (a byte of 0x80 or more), or 0
// when the bytes there are not one: stray continuation bytes, overlong forms, surrogates, values
// above U+10FFFF, or a sequence cut short.
size_t Utf8SequenceLength(const std::string& text, size_t at) {
    // Past the end of the text this yields 0, which lies below every accepted range, so a sequence
    // cut short fails the same tests as a wrong byte and needs no length check of its own.
    const auto byte = [&](size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
    const unsigned lead = byte(0);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would encode a value under U+0800, which fits in two
        // bytes and is therefore overlong.
        if (lead == 0xE0) low = 0xA0;
        // 0xED followed by 0xA0 or more would be a surrogate, U+D800 to U+DFFF.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // Below 0x90 the value would be under U+10000 and so overlong.
        if (lead == 0xF0) low = 0x90;
        // 0xF4 0x8F begins the last permitted values, up to U+10FFFF.
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // Only the second byte has a range that depends on the lead byte; the later ones take the full
    // 0x80 to 0xBF.
    if (byte(1) < low || byte(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

}  // namespace

// Returns the text ready to stand between JSON quotes, which the caller adds. Well-formed UTF-8 is
// copied unchanged. After a bad byte the scan moves on by one byte only, so it finds the next good
// character again: a text ending in the cut sequence E2 82 gives two replacement characters.
std::string JsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else if (c >= 0x80) {
            // File names reach here as raw bytes; a byte that is not UTF-8 would make the whole
            // line unreadable to a JSON parser, so it becomes U+FFFD.
            const size_t length = Utf8SequenceLength(text, i);
            if (length == 0) {
                out += "\\ufffd";
            } else {
                out.append(text, i, length);
                // Steps over the whole sequence; the continue keeps the increment at the end of
                // the loop from skipping one byte more.
                i += length;
                continue;
            }
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

// Two lowercase digits for each byte, with leading zeros kept, so the text is always 32 characters
// long.
std::string DigestText(const std::array<uint8_t, 16>& digest) {
    std::string text;
    char byte[3];
    for (const uint8_t b : digest) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        text += byte;
    }
    return text;
}

// Returns an empty string when no problem is found, otherwise a message with the first problem
// only. The part checks run only after a successful open, as they need a loaded container;
// `packaging` selects which of the two checks that is.
std::string ContainerDamage(const std::string& path, bool packaging) {
    ContainerReader reader;
    std::vector<std::string> problems;
    if (!reader.Open(path, true))
        problems = {reader.Error()};
    else
        problems = packaging ? reader.CheckPackagingProblems() : reader.CheckPartSizes();
    return problems.empty() ? std::string() : "the container is damaged (" + problems.front() + ")";
}

// Prints the reader's error itself, so callers only have to return their exit status.
bool OpenReader(const std::string& path, ContainerReader& reader, bool verifyDigest) {
    if (!reader.Open(path, verifyDigest)) {
        std::fprintf(stderr, "convertomv: %s: %s\n", path.c_str(), reader.Error().c_str());
        return false;
    }
    return true;
}

int RunInfo(const std::vector<std::string>& args) {
    bool json = false;
    bool subtitles = false;
    std::vector<std::string> files;
    // Options may stand before or after the file name. A lone "-" is too short to count as an
    // option and is taken as a file name.
    for (const auto& a : args) {
        if (a == "--json")
            json = true;
        else if (a == "--subtitles")
            subtitles = true;
        else if (a.size() > 1 && a[0] == '-')
            return UsageError("unknown option '" + a + "'");
        else
            files.push_back(a);
    }
    if (files.size() != 1) return UsageError("info takes one container file");
    if (IsPanoramaFile(files[0])) return RunPanoramaInfo(files[0], json);

    ContainerReader reader;
    if (!OpenReader(files[0], reader, false)) return kExitJobFailed;
    Summary summary;
    // All records are read before the first line is printed, so a batch that cannot be read leaves
    // no half-written JSON on the output.
    if (!Summarise(reader, summary)) {
        std::fprintf(stderr, "convertomv: %s: %s\n", files[0].c_str(), reader.Error().c_str());
        return kExitJobFailed;
    }
    const ContainerHeader& h = reader.Header();
    // The rate is a fraction: 300 frames at 30000/1001 last 300 * 1001 / 30000 = 10.01 s. The cast
    // comes first so that the product is formed in floating point and cannot overflow an integer.
    // A rate of zero gives a duration of 0 instead of a division by zero.
    const double seconds = h.iFrameRateNum > 0 ? static_cast<double>(h.iFrameCount) * h.iFrameRateDen / h.iFrameRateNum : 0.0;
    const double audioSeconds =
        h.iAudioSampleRate > 0 ? static_cast<double>(h.lTotalAudioFrameNum) * h.iSamplesPerAudioFrame / h.iAudioSampleRate : 0.0;
    const int faceEdge = 256 * h.iFaceTiles;
    const size_t subtitles0 = reader.Subtitles()[0].size();
    const size_t subtitles1 = reader.Subtitles()[1].size();

    if (json) {
        // The object is written by hand, so each piece carries its own comma and the piece with
        // the size, which ends without one, must stay last.
        std::printf("{\n");
        std::printf("  \"file\": \"%s\",\n", JsonEscape(files[0]).c_str());
        std::printf("  \"version\": %d,\n", h.iVersion);
        std::printf("  \"stereo\": %s,\n", h.iStereo ? "true" : "false");
        std::printf("  \"face_tiles\": %d,\n  \"face_edge\": %d,\n  \"tile_border\": %d,\n", h.iFaceTiles, faceEdge,
                    h.iTileBorder);
        std::printf("  \"frames\": %u,\n  \"frame_rate\": [%d, %d],\n  \"duration_seconds\": %.3f,\n", h.iFrameCount,
                    h.iFrameRateNum, h.iFrameRateDen, seconds);
        std::printf("  \"batches\": [");
        for (size_t b = 0; b < reader.Directory().size(); ++b)
            std::printf("%s[%u, %u]", b ? ", " : "", reader.Directory()[b].iFirstFrame, reader.Directory()[b].iEndFrame);
        std::printf("],\n");
        std::printf("  \"segments\": %" PRIu64 ",\n  \"tile0_segment_starts\": [", summary.segmentStarts);
        // The separator goes before every element but the first, so an empty list prints as [].
        for (size_t i = 0; i < summary.tile0SegmentFrames.size(); ++i)
            std::printf("%s%u", i ? ", " : "", summary.tile0SegmentFrames[i]);
        std::printf("],\n");
        // Without audio frames the stream count is given as 0, whatever the header says; the text
        // form prints "none" in that case.
        std::printf("  \"audio\": {\"layout_code\": %d, \"layout\": \"%s\", \"streams\": %d, \"channels_per_stream\": %d, "
                    "\"sample_rate\": %d, \"frames\": %u, \"duration_seconds\": %.3f},\n",
                    h.iAudioLayoutCode, AudioLayoutName(h.iAudioLayoutCode), h.lTotalAudioFrameNum ? h.iAudioStreams : 0,
                    h.iAudioStreamChannels, h.iAudioSampleRate, h.lTotalAudioFrameNum, audioSeconds);
        std::printf("  \"subtitles\": [%zu, %zu],\n", subtitles0, subtitles1);
        if (subtitles) std::printf("  \"subtitle_entries\": %s,\n", SubtitleJson(reader).c_str());
        std::printf("  \"previews\": [");
        for (size_t i = 0; i < reader.Previews().size(); ++i)
            std::printf("%s[%u, %u]", i ? ", " : "", reader.Previews()[i].iWidth, reader.Previews()[i].iHeight);
        std::printf("],\n");
        std::printf("  \"digest\": \"%s\",\n  \"size\": %" PRIu64 "\n}\n", DigestText(reader.Digest()).c_str(),
                    reader.FileLength());
        return kExitOk;
    }

    std::printf("%s\n", files[0].c_str());
    std::printf("  format version   %d\n", h.iVersion);
    std::printf("  picture          %s, 6 faces of %d x %d (%d x %d tiles, border %d)\n", h.iStereo ? "stereo" : "mono",
                faceEdge, faceEdge, h.iFaceTiles, h.iFaceTiles, h.iTileBorder);
    std::printf("  frames           %u at %d/%d fps (%.3f s)\n", h.iFrameCount, h.iFrameRateNum, h.iFrameRateDen, seconds);
    std::printf("  batches          %zu\n", reader.Directory().size());
    std::printf("  segments         %" PRIu64 " over all tiles; tile 0 starts segments at frames", summary.segmentStarts);
    for (const uint32_t f : summary.tile0SegmentFrames) std::printf(" %u", f);
    std::printf("\n");
    if (h.lTotalAudioFrameNum > 0) {
        std::printf("  audio            %s, %d stream(s), %d Hz, %u frames (%.3f s)\n", AudioLayoutName(h.iAudioLayoutCode),
                    h.iAudioStreams, h.iAudioSampleRate, h.lTotalAudioFrameNum, audioSeconds);
    } else {
        std::printf("  audio            none\n");
    }
    std::printf("  subtitles        %zu + %zu entries\n", subtitles0, subtitles1);
    std::printf("  preview          %zu picture(s)", reader.Previews().size());
    for (const auto& p : reader.Previews()) std::printf(" %ux%u", p.iWidth, p.iHeight);
    std::printf("\n  digest           %s\n  size             %" PRIu64 " bytes\n", DigestText(reader.Digest()).c_str(),
                reader.FileLength());
    if (subtitles) std::printf("\n%s", SubtitleText(reader).c_str());
    return kExitOk;
}

int RunPreview(const std::vector<std::string>& args) {
    if (args.size() != 2) return UsageError("preview takes a container file and a .png file");
    // The output is checked before the input is opened, so a refusal comes before any reading or
    // encoding.
    if (const OutputCheck check = CheckOutput(args[1], {args[0]}); check.status != 0) return RefuseOutput(check);
    CatchInterrupts();
    if (IsPanoramaFile(args[0])) return RunPanoramaPreview(args[0], args[1]);
    ContainerReader reader;
    if (!OpenReader(args[0], reader, false)) return kExitJobFailed;
    if (reader.Previews().empty()) {
        std::fprintf(stderr, "convertomv: %s has no preview picture\n", args[0].c_str());
        return kExitJobFailed;
    }
    const PreviewInfo& info = reader.Previews()[0];
    std::vector<uint8_t> bgr;
    if (!reader.ReadPreview(0, bgr)) {
        std::fprintf(stderr, "convertomv: %s\n", reader.Error().c_str());
        return kExitJobFailed;
    }
    const int w = static_cast<int>(info.iWidth);
    const int h = static_cast<int>(info.iHeight);
    std::vector<uint8_t> rgb(bgr.size());
    // Swaps the first and third byte of each pixel, since WritePng expects RGB: 10, 20, 30 becomes
    // 30, 20, 10. The bound i + 2 keeps the loop inside the buffer even if its size is not a
    // multiple of three.
    for (size_t i = 0; i + 2 < bgr.size(); i += 3) {
        rgb[i] = bgr[i + 2];
        rgb[i + 1] = bgr[i + 1];
        rgb[i + 2] = bgr[i];
    }
    if (const int status = WritePngOrSay(args[1], rgb.data(), w, h); status != kExitOk) return status;
    std::printf("%s: %dx%d\n", args[1].c_str(), w, h);
    return kExitOk;
}

// Returns an error text, empty on success. `rgb` must hold 3 * w * h bytes, with no padding
// between rows.
std::string WritePng(const std::string& path, const uint8_t* rgb, int w, int h) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    // A missing encoder leaves the context null, so the one test below covers it along with failed
    // allocations.
    ff::CodecContext ctx(codec ? avcodec_alloc_context3(codec) : nullptr);
    ff::Frame frame = ff::MakeFrame();
    ff::Packet packet = ff::MakePacket();
    if (!ctx || !frame || !packet) return "no PNG encoder";
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = AV_PIX_FMT_RGB24;
    // libavcodec refuses to open a video encoder without a valid time base; for a single picture
    // its value has no effect.
    ctx->time_base = {1, 1};
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return "no PNG encoder";
    frame->width = w;
    frame->height = h;
    frame->format = AV_PIX_FMT_RGB24;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return "out of memory";
    // Copied row by row because FFmpeg may pad its rows for alignment, so linesize can exceed 3 *
    // w.
    for (int y = 0; y < h; ++y)
        std::memcpy(frame->data[0] + static_cast<size_t>(y) * frame->linesize[0], rgb + static_cast<size_t>(y) * 3 * w,
                    static_cast<size_t>(3) * w);
    // One frame in gives one packet out with PNG, so the encoder needs no flushing first.
    if (avcodec_send_frame(ctx.get(), frame.get()) < 0 || avcodec_receive_packet(ctx.get(), packet.get()) < 0)
        return "the picture could not be encoded";
    // Flushed to the disk under a temporary name and renamed into place only then, so a full
    // disk or a failing device leaves neither a partial file nor a damaged older one.
    PendingOutput out(path);
    if (std::string error = out.WriteAll(packet->data, static_cast<size_t>(packet->size)); !error.empty()) return error;
    return out.Commit();
}

int WritePngOrSay(const std::string& path, const uint8_t* rgb, int width, int height) {
    const std::string error = WritePng(path, rgb, width, height);
    if (error.empty()) return kExitOk;
    // Asked only after a failure, so that a write stopped by an interrupt is reported as cancelled
    // and not as an error. A file already in place still counts as success.
    if (CancelRequested()) return CancelledBeforeWriting(path);
    std::fprintf(stderr, "convertomv: cannot write %s: %s\n", path.c_str(), error.c_str());
    return kExitJobFailed;
}

}  // namespace cli
