/*
 * Delivers the pictures of a source as planar 16-bit YUV and plans the frame ranges that start at
 * key frames. A source is an HDR still held in memory, a media file read through FFmpeg, or a
 * queue of pushed frames; NextPicture picks the path, and all three end in ConvertPicture. That
 * goes through the scaler, or through per-plane lookup tables once they have matched it on a real
 * picture. Decoder, scaler, tables and m_frame carry no lock, so while a picture is being read
 * ahead they belong to that thread, and closing or reopening joins it first. The push queue and
 * the plan growing with it are guarded by lockQueue. ScanSource consumes the whole file and
 * therefore reopens it before and after.
 */
#include "source/SourceReader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#include <immintrin.h>
#endif

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include "ConvertOmvFormat.h"
#include "frame/EngineClock.h"
#include "frame/FileIo.h"
#include "frame/JobStatus.h"
#include "frame/Messages.h"
#include "frame/StageTimes.h"
#include "source/HdrReader.h"

// Both values are process-wide and set together, by OpenSource or by the first pushed picture: the
// span is 8 for HDR, 36 for more than 8 bits per sample and 108 otherwise. CloseSource leaves them
// as they were last set.
std::atomic<bool> g_bHighDepthSource{false};
std::atomic<int> g_iLevelSpanMin{108};

namespace {

constexpr int kScalerFlags = SWS_BICUBIC | SWS_ACCURATE_RND;
// Caps the planned ranges of a file as well as the growth of a range built from pushed frames.
constexpr uint32_t kLongestKeyRange = omv::kBatchFrames;

// Only the text is folded to lower case, so the suffix must be given in lower case.
bool EndsWithLower(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i]) return false;
    }
    return true;
}

// The best stream of a kind together with its decoder; -1 when there is none.
int FindBestStream(AVFormatContext* fmt, AVMediaType type, const AVCodec** codec) {
    *codec = nullptr;
    // Because a decoder is asked for, FFmpeg passes over streams it has no decoder for; such a
    // stream counts as absent here, not as an error.
    const int index = av_find_best_stream(fmt, type, -1, -1, codec, 0);
    return (index >= 0 && *codec != nullptr) ? index : -1;
}

// A single-threaded decoder for one stream, made from the stream's codec parameters.
ff::CodecContext OpenDecoder(AVFormatContext* fmt, int index, const AVCodec* codec) {
    AVStream* stream = fmt->streams[index];
    ff::CodecContext ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), stream->codecpar) < 0) return nullptr;
    ctx->pkt_timebase = stream->time_base;
    // OpenSource uses this rate to estimate a missing frame count, and ScanSource uses it to limit
    // the length of a range.
    if (codec->type == AVMEDIA_TYPE_VIDEO) ctx->framerate = av_guess_frame_rate(fmt, stream, nullptr);
    ctx->thread_count = 1;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
    return ctx;
}

// The count is what the container states, and 0 when it states none. Callers treat 0 as unknown
// and estimate or count for themselves.
uint32_t StreamFrameCount(const AVFormatContext* fmt, int index) {
    if (fmt == nullptr || index < 0) return 0;
    return static_cast<uint32_t>(fmt->streams[index]->nb_frames);
}

// Copies the top-left w x h 16-bit samples of a padded plane into an unpadded one, bottom-up
// when flipped.
void CopyPlane(const uint8_t* from, int fromPitchBytes, std::vector<uint16_t>& to, int w, int h, bool flip) {
    // The destination must already hold w * h samples; nothing is resized here. An empty plane,
    // such as the chroma of a picture one sample wide, is skipped.
    if (w <= 0 || h <= 0) return;
    const std::size_t rowBytes = static_cast<std::size_t>(w) * sizeof(uint16_t);
    for (int y = 0; y < h; ++y) {
        // With h = 4 and flip set, output rows 0, 1, 2, 3 come from source rows 3, 2, 1, 0.
        const int sourceRow = flip ? h - 1 - y : y;
        std::memcpy(to.data() + static_cast<std::size_t>(y) * w,
                    from + static_cast<std::ptrdiff_t>(sourceRow) * fromPitchBytes, rowBytes);
    }
}

// One row of samples through a 256-entry table.
using MapRowFn = void (*)(const uint16_t* table, const uint8_t* in, uint16_t* out, int w);

// Also finishes the rows of the vector version, so both must give the same result for each sample.
void MapRowPortable(const uint16_t* table, const uint8_t* in, uint16_t* out, int w) {
    for (int x = 0; x < w; ++x)
        out[x] = table[in[x]];
}

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
// Thirty-two samples at a time: four 64-entry quarters of the table picked by word permutes,
// then chosen between by the sample's top two bits.
__attribute__((target("avx512f,avx512bw"))) void MapRowAvx512(const uint16_t* table, const uint8_t* in,
                                                               uint16_t* out, int w) {
    // The 256 entries fill eight registers of 32 entries each; a neighbouring pair makes up one
    // 64-entry quarter.
    __m512i quarter[8];
    for (int q = 0; q < 8; ++q)
        quarter[q] = _mm512_loadu_si512(table + 32 * q);
    const __m512i bit6 = _mm512_set1_epi16(64), bit7 = _mm512_set1_epi16(128);
    int x = 0;
    for (; x + 32 <= w; x += 32) {
        const __m512i index = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + x)));
        // The permute looks at the low six bits of an index only: bits 0 to 4 pick the entry and
        // bit 5 the register of the pair. All four quarters are therefore looked up, and bits 6
        // and 7 choose among the results. Sample 200 is 128 + 64 + 8: each quarter yields its
        // entry 8, bit 6 selects r3 over r2, bit 7 selects the high half, and the result is
        // table[192 + 8].
        const __m512i r0 = _mm512_permutex2var_epi16(quarter[0], index, quarter[1]);
        const __m512i r1 = _mm512_permutex2var_epi16(quarter[2], index, quarter[3]);
        const __m512i r2 = _mm512_permutex2var_epi16(quarter[4], index, quarter[5]);
        const __m512i r3 = _mm512_permutex2var_epi16(quarter[6], index, quarter[7]);
        const __mmask32 upper = _mm512_test_epi16_mask(index, bit6);
        const __m512i low = _mm512_mask_blend_epi16(upper, r0, r1);
        const __m512i high = _mm512_mask_blend_epi16(upper, r2, r3);
        _mm512_storeu_si512(out + x, _mm512_mask_blend_epi16(_mm512_test_epi16_mask(index, bit7), low, high));
    }
    // The remaining 0 to 31 samples are done singly, because a full vector load or store would run
    // past the end of the row.
    MapRowPortable(table, in + x, out + x, w - x);
}

// MapRowAvx512 is compiled for both instruction sets, and running it on a processor lacking either
// would stop the program with an illegal instruction. The choice is therefore made at run time.
MapRowFn ChooseMapRow() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") ? &MapRowAvx512 : &MapRowPortable;
}
#else
MapRowFn ChooseMapRow() { return &MapRowPortable; }
#endif

MapRowFn ChosenMapRow() {
    // The language makes this initialisation happen once even when the read-ahead thread and the
    // caller arrive together.
    static const MapRowFn chosen = ChooseMapRow();
    return chosen;
}

// Spare bytes after a buffer the scaler reads from: it may read a little past a row's end.
constexpr std::size_t kScalerReadSlack = 64;

}  // namespace

// The length checks demand at least one character before the extension: "a.hdr" is accepted, a
// bare ".hdr" is not.
bool IsHdrSourcePath(const char* szPath) {
    if (szPath == nullptr) return false;
    const std::string path(szPath);
    return (path.size() >= 5 && EndsWithLower(path, ".hdr")) ||
           (path.size() >= 6 && (EndsWithLower(path, ".rgbe") || EndsWithLower(path, ".xyze")));
}

// A code is the one-based position in the table, so the order of the entries is part of the
// interface: 1 gives YUV420P, 10 gives RGB24, 15 gives ABGR. A longer table also needs the upper
// bound below raised.
AVPixelFormat PixelFormatForCode(int iFormatCode) {
    static constexpr AVPixelFormat kFormats[] = {
        AV_PIX_FMT_YUV420P,     AV_PIX_FMT_YUV422P,     AV_PIX_FMT_YUV444P,     AV_PIX_FMT_YUV420P10LE,
        AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUV420P12LE, AV_PIX_FMT_YUV422P12LE,
        AV_PIX_FMT_YUV444P12LE, AV_PIX_FMT_RGB24,       AV_PIX_FMT_BGR24,       AV_PIX_FMT_RGBA,
        AV_PIX_FMT_BGRA,        AV_PIX_FMT_ARGB,        AV_PIX_FMT_ABGR,
    };
    if (iFormatCode < 1 || iFormatCode > 15) return AV_PIX_FMT_NONE;
    return kFormats[iFormatCode - 1];
}

// The first component stands for the whole format. A format FFmpeg does not know, including
// "none", has no descriptor and counts as not high depth.
bool IsHighDepthFormat(int iPixelFormat) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(iPixelFormat));
    return desc != nullptr && desc->nb_components > 0 && desc->comp[0].depth > 8;
}

// NextPushedPicture relies on this check before it copies planes by pitch and row count; both must
// calculate the rows of a plane in the same way.
bool PushedPlanesCover(AVPixelFormat format, int width, int height, const bsPtrDataPitch* planes, std::size_t count) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const int needed = av_pix_fmt_count_planes(format);
    if (desc == nullptr || needed <= 0 || width <= 0 || height <= 0 || planes == nullptr ||
        count < static_cast<std::size_t>(needed))
        return false;
    for (int p = 0; p < needed; ++p) {
        const bsPtrDataPitch& plane = planes[p];
        const int rowBytes = av_image_get_linesize(format, width, p);
        // Chroma rows round up: a 4:2:0 picture 5 rows high has 3 chroma rows. Packed formats have
        // plane 0 only and keep the full height.
        const int rows = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
        // Requiring the pitch to reach the row length also refuses negative pitches, so a
        // bottom-up layout cannot be passed this way.
        if (plane.data == nullptr || rowBytes <= 0 || plane.pitch < rowBytes || plane.size <= 0) return false;
        // The last row needs its samples but not its padding: 1080 rows of 1920 bytes at a pitch
        // of 2048 need 1079 * 2048 + 1920 = 2211712 bytes. The 64-bit product keeps large sizes
        // from overflowing.
        if (int64_t{rows - 1} * plane.pitch + rowBytes > plane.size) return false;
    }
    return true;
}

// Gives 1.2 seconds' worth of frames, rounded down: 25/1 gives 300 / 10 = 30, and 30000/1001 gives
// 360000 / 10010 = 35. An unknown rate with a zero numerator or denominator still yields a usable
// length of at least 1.
uint32_t LongestKeyRange(int64_t numerator, int64_t denominator) {
    const int64_t longest = 12 * numerator / std::max<int64_t>(10 * denominator, 1);
    return static_cast<uint32_t>(std::clamp<int64_t>(longest, 1, kLongestKeyRange));
}

// Removes each range shorter than kMinKeyRange by giving its frames to a neighbour. The
// neighbour's border moves before the erase, so the plan stays free of gaps. Ranges before
// position i are already long enough, and growing them cannot change that, so one forward walk is
// enough. A lone short range has no neighbour and is dropped, which leaves the plan empty.
void MergeShortRanges(std::vector<KeyRange>& plan) {
    std::size_t i = 0;
    while (i < plan.size()) {
        const KeyRange cur = plan[i];
        if (cur.end - cur.first >= kMinKeyRange) {
            ++i;
            continue;
        }
        if (plan.size() > 1) {
            if (i == 0) {
                plan[1].first = cur.first;
            } else if (i + 1 == plan.size()) {
                plan[i - 1].end = cur.end;
            } else {
                // The shorter neighbour takes the frames, which keeps lengths even; on a tie it is
                // the previous one. If {50, 52} is short between {0, 50} and {52, 70}, the lengths
                // are 50 and 18, so the next range becomes {50, 70}.
                const uint32_t nextLength = plan[i + 1].end - plan[i + 1].first;
                const uint32_t prevLength = plan[i - 1].end - plan[i - 1].first;
                if (nextLength < prevLength)
                    plan[i + 1].first = cur.first;
                else
                    plan[i - 1].end = cur.end;
            }
        }
        // The walk goes on at the same position, now holding the following range.
        plan.erase(plan.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// Cuts each range longer than the limit into nearly equal pieces instead of full-length pieces
// with a short rest. Order and coverage of the plan stay the same.
void SplitLongRanges(std::vector<KeyRange>& plan, uint32_t longest) {
    // A limit of 0 would divide by zero below.
    longest = std::max<uint32_t>(longest, 1);
    std::vector<KeyRange> split;
    split.reserve(plan.size());
    for (const KeyRange& range : plan) {
        const uint32_t length = range.end - range.first;
        if (length <= longest) {
            split.push_back(range);
            continue;
        }
        // Rounded up: 70 frames with a limit of 30 need 3 pieces, each about 23.33 frames long.
        const uint32_t pieces = (length + longest - 1) / longest;
        const double step = static_cast<double>(length) / pieces;
        for (uint32_t k = 0; k < pieces; ++k) {
            // The small addition keeps a product that lands just below a whole number from being
            // cut to the number before it. For 70 frames in 3 pieces the borders are 0, 23, 46 and
            // 70.
            const auto first = static_cast<uint32_t>(range.first + k * step + 1e-8);
            // A piece ends by the same formula by which the next one starts, so the two meet
            // exactly. The last piece takes the range's own end, so rounding cannot lose a frame.
            const uint32_t end = k + 1 == pieces ? range.end : static_cast<uint32_t>(range.first + (k + 1) * step + 1e-8);
            split.push_back({first, end});
        }
    }
    plan = std::move(split);
}

// The picture decoded ahead, and the hand-over between its thread and the reader's caller.
struct SourceReader::ReadAhead {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    // The thread writes these without holding the mutex, between clearing `wanted` and setting
    // `ready`. The caller may touch them only once `ready` is set.
    std::vector<uint16_t> y, u, v;
    uint32_t left = 0;     // pictures not yet asked for
    bool pending = false;  // a picture has been asked for and not yet taken
    bool wanted = false;   // ... and the thread has not started on it
    bool ready = false;    // ... and it is done: y, u, v and result hold it
    bool result = false;
    // Noticed only while the thread waits, so a picture already being decoded is finished first.
    bool stop = false;
};

SourceReader::SourceReader() : m_packet(ff::MakePacket()) {}

// The thread works on this object's members, and destroying a std::thread that is still joinable
// ends the program, so it has to be joined before the members go.
SourceReader::~SourceReader() { StopReadingAhead(); }

// `pictures` counts the first one, which the thread begins at once. Output settings such as
// bOutput444 and bFlipSource must therefore be in place before this call and stay unchanged while
// pictures are read ahead.
void SourceReader::StartReadingAhead(uint32_t pictures) {
    StopReadingAhead();
    if (bPushMode || bHdrSource || !m_in_fmt_ctx || !m_in_dec_ctx || pictures == 0) return;
    auto ahead = std::make_unique<ReadAhead>();
    // The first picture is requested by the flags on the next line, so it no longer counts as
    // left.
    ahead->left = pictures - 1;
    ahead->pending = ahead->wanted = true;
    // Must come before the thread starts, because ReadAheadLoop reaches its state through m_ahead.
    m_ahead = std::move(ahead);
    try {
        m_ahead->thread = std::thread([this] { ReadAheadLoop(); });
    } catch (const std::system_error&) {
        m_ahead.reset();  // no thread: the pictures are read in the caller's
    }
}

// A picture that was decoded but not taken is lost, and the decoder stays behind it. Reading from
// the start again needs ReopenSource.
void SourceReader::StopReadingAhead() {
    if (!m_ahead) return;
    {
        // Setting the flag under the mutex closes the gap between the thread testing its condition
        // and going to sleep; without the lock the wake-up could be missed and the join would
        // hang.
        std::lock_guard<std::mutex> lock(m_ahead->mutex);
        m_ahead->stop = true;
    }
    m_ahead->changed.notify_all();
    if (m_ahead->thread.joinable()) m_ahead->thread.join();
    m_ahead.reset();
}

// Decodes one picture per request and then waits for the next, so at most one finished picture is
// held. The mutex is held except while decoding.
void SourceReader::ReadAheadLoop() {
    ReadAhead& a = *m_ahead;
    std::unique_lock<std::mutex> lock(a.mutex);
    for (;;) {
        a.changed.wait(lock, [&] { return a.stop || a.wanted; });
        // Tested before `wanted`, so a request still open when the stop arrives is not started.
        if (a.stop) return;
        a.wanted = false;
        // Decoding can take long; with the mutex released, StopReadingAhead can leave its flag
        // meanwhile.
        lock.unlock();
        bool ok = false;
        {
            const StageTimer timer(Stage::Decoding);
            ok = NextFilePicture(a.y, a.u, a.v);
        }
        lock.lock();
        a.result = ok;
        a.ready = true;
        a.changed.notify_all();
    }
}

// Takes the picture decoded ahead and at once requests another while any are left. With pictures =
// 3, the first and second calls each request one more, the third requests none, and the fourth
// finds nothing pending and decodes in the caller's thread.
bool SourceReader::TakeAheadPicture() {
    ReadAhead& a = *m_ahead;
    std::unique_lock<std::mutex> lock(a.mutex);
    // Nothing pending means the thread is asleep and not using the decoder or scaler, so the
    // caller may use them directly.
    if (!a.pending) {
        // Past the pictures read ahead, or after the end: the caller reads for itself.
        lock.unlock();
        const StageTimer timer(Stage::Decoding);
        return NextFilePicture(vPlaneY, vPlaneU, vPlaneV);
    }
    a.changed.wait(lock, [&] { return a.ready; });
    a.ready = a.pending = false;
    // The caller is done with the planes it had, which become the next picture's.
    vPlaneY.swap(a.y);
    vPlaneU.swap(a.u);
    vPlaneV.swap(a.v);
    // Read before the next request is made, since the thread will overwrite it.
    const bool ok = a.result;
    // A failed picture or the end of the file makes no further request, so later calls take the
    // direct path above.
    if (ok && a.left > 0) {
        --a.left;
        a.pending = a.wanted = true;
        a.changed.notify_all();
    }
    return ok;
}

bool SourceReader::OpenVideoDecoder() {
    const AVCodec* codec = nullptr;
    const int index = FindBestStream(m_in_fmt_ctx.get(), AVMEDIA_TYPE_VIDEO, &codec);
    if (index < 0) return false;
    m_video_index = index;
    m_in_dec_ctx = OpenDecoder(m_in_fmt_ctx.get(), index, codec);
    // A fresh decoder has not been given the end-of-stream packet yet; a leftover flag would end
    // the reading early.
    m_bDraining = false;
    return m_in_dec_ctx != nullptr;
}

bool SourceReader::OpenAudioDecoder() {
    const AVCodec* codec = nullptr;
    const int index = FindBestStream(m_in_fmt_ctx.get(), AVMEDIA_TYPE_AUDIO, &codec);
    if (index < 0) return false;
    m_audio_index = index;
    m_in_audio_ctx = OpenDecoder(m_in_fmt_ctx.get(), index, codec);
    return m_in_audio_ctx != nullptr;
}

// Opens an HDR still or a media file, told apart by the extension. m_path is written as the last
// step, so it names a source only after a successful open.
bool SourceReader::OpenSource(const char* szPath, bool bAllowNoVideo) {
    if (szPath == nullptr) return false;
    // A reopen works from m_path; a longer path would be cut there and name another file.
    const bool fitsPath = std::strlen(szPath) < sizeof m_path;
    if (IsHdrSourcePath(szPath)) {
        if (!fitsPath) return false;
        // First pass: exposure analysis; then the side file; then the tone-mapped picture.
        if (!AnalyseHdrExposure(szPath)) return false;
        // The analysis opened the file by its path and read it for itself, so the picture is read
        // a second time here, from its header on.
        FileHandle file(szPath, FileMode::Read);
        if (!file.IsOpen()) return false;
        // Has to stand between the analysis and the pixel read: a number in the side file replaces
        // the scale just derived, otherwise that scale is written out, and ReadHdrRgb16 tone-maps
        // with whatever is current.
        ApplyHdrSideFile(szPath);
        int width = 0;
        int height = 0;
        bool ok = ReadHdrHeader(file, &width, &height, nullptr) == 0;
        if (ok) {
            // Room after the last row for the scaler's reads.
            const std::size_t samples = static_cast<std::size_t>(width) * height * 3;
            vHdrPixels.reserve(samples + static_cast<std::size_t>(width) * 3 + kScalerReadSlack);
            // Stays within the capacity reserved above, so the spare room lies directly behind the
            // last sample in the same allocation.
            vHdrPixels.assign(samples, 0);
            ok = ReadHdrRgb16(file, vHdrPixels.data(), width, height) == 0;
        }
        if (!ok) {
            vHdrPixels.clear();
            return false;
        }
        iHdrWidth = width;
        iHdrHeight = height;
        bHdrSource = true;
        iPixelFormat = AV_PIX_FMT_RGB48LE;
        g_bHighDepthSource = true;
        g_iLevelSpanMin = 8;
        iSourceWidth = width;
        iSourceHeight = height;
        m_frame = ff::MakeFrame();
        if (!m_frame) return false;
    } else {
        // One container at a time: another file is refused until CloseSource drops this one. That
        // also holds after an open that failed later on, since the context stays set.
        if (m_in_fmt_ctx) return false;
        // FFmpeg frees the context itself when opening fails, so the pointer gets an owner only
        // after success.
        AVFormatContext* raw = nullptr;
        // Only a regular file has an end: FFmpeg would wait forever on a FIFO without a writer
        // and read a device without end, and a name it takes for a protocol is no file at all.
        if (!fitsPath || !IsRegularFile(szPath) || avformat_open_input(&raw, szPath, nullptr, nullptr) < 0) {
            PostMessageText("源视频文件读取失败！建议把源视频文件名改成纯字母数字、无空格的文件名再试一次！");
            return false;
        }
        m_in_fmt_ctx.reset(raw);
        if (avformat_find_stream_info(m_in_fmt_ctx.get(), nullptr) < 0) {
            PostMessageText("源视频文件中找不到流信息！");
            return false;
        }

        const AVCodec* codec = nullptr;
        const int videoIndex = FindBestStream(m_in_fmt_ctx.get(), AVMEDIA_TYPE_VIDEO, &codec);
        if (videoIndex >= 0) {
            m_frame = ff::MakeFrame();
            if (!m_frame) return false;
            m_video_index = videoIndex;
            iVideoFrames = StreamFrameCount(m_in_fmt_ctx.get(), videoIndex);
            m_in_dec_ctx = OpenDecoder(m_in_fmt_ctx.get(), videoIndex, codec);
            m_bDraining = false;
            if (!m_in_dec_ctx) {
                PostMessageText("源视频解码失败！");
                return false;
            }
            const AVRational rate = m_in_dec_ctx->framerate;
            const int64_t duration = m_in_fmt_ctx->duration;
            // Without a count from the container, the count is estimated from the duration, which
            // FFmpeg gives in microseconds. 10 s at 25/1 give 250000000 millionths of a frame,
            // thus 250 frames; at 30000/1001 the result is cut to 299. ScanSource later puts the
            // counted number in its place.
            if (iVideoFrames == 0 && rate.num > 0 && rate.den > 0 && duration > 0) {
                const int64_t microFrames = av_rescale_rnd(rate.num, duration, rate.den, AV_ROUND_ZERO);
                iVideoFrames = static_cast<uint32_t>(microFrames / 1000000);
            }
            nVideoBitRate = m_in_dec_ctx->bit_rate;
        } else if (!bAllowNoVideo) {
            PostMessageText("源视频文件中找不到视频信息！");
            return false;
        }

        // A source without sound is accepted, but sound that is present and whose decoder cannot
        // be opened fails the whole open.
        const int audioIndex = FindBestStream(m_in_fmt_ctx.get(), AVMEDIA_TYPE_AUDIO, &codec);
        if (audioIndex >= 0) {
            m_audio_index = audioIndex;
            iAudioPackets = StreamFrameCount(m_in_fmt_ctx.get(), audioIndex);
            m_in_audio_ctx = OpenDecoder(m_in_fmt_ctx.get(), audioIndex, codec);
            if (!m_in_audio_ctx) {
                PostMessageText("源音频解码失败！");
                return false;
            }
        }

        if (m_in_dec_ctx) iPixelFormat = m_in_dec_ctx->pix_fmt;
        const bool highDepth = IsHighDepthFormat(iPixelFormat);
        g_bHighDepthSource = highDepth;
        g_iLevelSpanMin = highDepth ? 36 : 108;
        if (m_in_dec_ctx) {
            iSourceWidth = m_in_dec_ctx->width;
            iSourceHeight = m_in_dec_ctx->height;
        }
        bAbort = false;
    }
    // No picture has size 0, so a scaler left from an earlier source cannot match and EnsureScaler
    // replaces it.
    iPictureWidth = 0;
    iPictureHeight = 0;
    std::memset(m_path, 0, sizeof m_path);
    std::strncpy(m_path, szPath, sizeof m_path - 1);
    return true;
}

void SourceReader::CloseSource() {
    // The thread uses the decoder, scaler and frame that are released below, so it must be gone
    // first.
    StopReadingAhead();
    {
        // Pictures of an earlier frame-by-frame job belong to its source too.
        EngineLockGuard guard(lockQueue);
        vFrameQueue.clear();
        iPushWidth = iPushHeight = 0;
    }
    bOutput444 = false;
    bPushMode = false;
    bAbort = false;
    m_video_index = -1;
    m_audio_index = -1;
    iSourceWidth = iSourceHeight = 0;
    iPictureWidth = iPictureHeight = 0;
    bHdrSource = false;
    iHdrWidth = iHdrHeight = 0;
    vHdrPixels.clear();
    vPlaneY.clear();
    vPlaneU.clear();
    vPlaneV.clear();
    vKeyPlan.clear();
    bSnapshotTaken = false;
    m_in_dec_ctx.reset();
    m_in_audio_ctx.reset();
    m_in_fmt_ctx.reset();
    m_bDraining = false;
    iVideoFrames = 0;
    iAudioPackets = 0;
    nVideoBitRate = 0;
    m_sws_ctx.reset();
    m_swsFormat = m_swsTarget = -1;
    m_scaled.reset();
    m_frame.reset();
    // The packet itself is kept for the next source; only the data it refers to is released.
    if (m_packet) av_packet_unref(m_packet.get());
    std::memset(m_path, 0, sizeof m_path);
}

// Returns to the first packet by opening the file anew, which gives a fresh demuxer and fresh
// decoders with no state from before. On failure, contexts stay null, and NextFilePicture then
// reports the missing one.
void SourceReader::ReopenSource() {
    StopReadingAhead();
    // HDR stills and pushed pictures have no container, so there is nothing to rewind.
    if (!m_in_fmt_ctx) return;
    char path[sizeof m_path];
    std::memcpy(path, m_path, sizeof path);
    path[sizeof path - 1] = '\0';
    m_in_dec_ctx.reset();
    m_in_audio_ctx.reset();
    m_in_fmt_ctx.reset();
    m_bDraining = false;
    av_packet_unref(m_packet.get());

    AVFormatContext* raw = nullptr;
    if (!IsRegularFile(path) || avformat_open_input(&raw, path, nullptr, nullptr) < 0) return;
    m_in_fmt_ctx.reset(raw);
    if (avformat_find_stream_info(m_in_fmt_ctx.get(), nullptr) < 0) return;
    // A missing video decoder matters only if the source had video; a source with sound alone goes
    // on to its audio decoder.
    if (!OpenVideoDecoder() && m_video_index >= 0) return;
    OpenAudioDecoder();
}

// Reads all packets without decoding them, counts frames and sound packets, and closes a range at
// each key frame. Without a job the progress goes into a local object. A cancelled scan keeps the
// ranges found so far but does not replace the totals by its partial counts.
void SourceReader::ScanSource(JobStatus* job) {
    // Pushed pictures have no file to scan: the pushes build the plan and count the frames
    // themselves, possibly while this runs.
    if (bPushMode) return;
    JobStatus localJob;
    JobStatus& status = job != nullptr ? *job : localJob;
    vKeyPlan.clear();
    ReopenSource();

    AVRational rate{1, 1};
    if (bPushMode) {
        rate = AVRational{iPushFrameRate, 1};
    } else if (m_in_dec_ctx) {
        rate = m_in_dec_ctx->framerate;
    }
    const uint32_t longest = LongestKeyRange(rate.num, rate.den);

    status.iFramesDone = 0;
    uint32_t frames = 0;
    uint32_t audioPackets = 0;
    uint32_t rangeStart = 0;
    uint64_t videoBytes = 0;
    if (!status.bCancel.load() && m_in_fmt_ctx) {
        AVPacket* packet = m_packet.get();
        while (!status.bCancel.load() && av_read_frame(m_in_fmt_ctx.get(), packet) >= 0) {
            if (packet->stream_index == m_video_index && m_video_index >= 0) {
                // The second condition avoids an empty range when the first packet is a key frame.
                // With key frames at 0, 12 and 30 in 40 frames, the plan becomes {0, 12}, {12,
                // 30}, {30, 40}.
                if ((packet->flags & AV_PKT_FLAG_KEY) != 0 && frames > rangeStart) {
                    vKeyPlan.push_back({rangeStart, frames});
                    rangeStart = frames;
                }
                videoBytes += static_cast<uint64_t>(std::max(packet->size, 0));
                ++frames;
                status.iFramesDone = static_cast<int32_t>(frames);
                // During the scan the total can only rise, so an earlier estimate stands until the
                // count passes it. The exact number, which may be lower, is set after the loop.
                status.iFramesTotal = std::max(status.iFramesTotal.load(), static_cast<int32_t>(frames));
                iVideoFrames = std::max(StreamFrameCount(m_in_fmt_ctx.get(), m_video_index), frames);
            } else if (packet->stream_index == m_audio_index && m_audio_index >= 0) {
                ++audioPackets;
                status.iAudioTotal = std::max(status.iAudioTotal.load(), static_cast<int32_t>(audioPackets));
                iAudioPackets = std::max(StreamFrameCount(m_in_fmt_ctx.get(), m_audio_index), audioPackets);
            }
            av_packet_unref(packet);
        }
    }
    // No key frame follows the last range, so it is closed here.
    if (frames > rangeStart) vKeyPlan.push_back({rangeStart, frames});

    if (!status.bCancel.load()) {
        status.iFramesTotal = static_cast<int32_t>(frames);
        iVideoFrames = frames;
        status.iAudioTotal = static_cast<int32_t>(audioPackets);
        iAudioPackets = audioPackets;
        if (rate.den > 0 && rate.num >= 0 && frames != 0) {
            // num * bytes * 8 / (den * frames), truncated, without overflowing 64 bits.
            const int64_t bits = static_cast<int64_t>(std::min<uint64_t>(videoBytes, INT64_MAX / 8) * 8);
            // The average over the frames counted: 1000000 bytes in 250 frames at 25/1 give
            // 8000000 * 25 / 250 = 800000 bits per second.
            nVideoBitRate = av_rescale_rnd(bits, rate.num, int64_t{rate.den} * frames, AV_ROUND_ZERO);
        }
    }

    // Merging can lengthen a range beyond the limit, so the split has to come second.
    MergeShortRanges(vKeyPlan);
    SplitLongRanges(vKeyPlan, longest);
    // The scan has used up the packets; without this the next picture would not be the first one.
    ReopenSource();
}

// Adds exactly one frame to the plan. A key frame or a full range starts a new range where the
// last one ended: calls with key, no, no, key give {0, 3}, {3, 4}.
void SourceReader::ExtendPushPlan(bool bKeyFrame) {
    EngineLockGuard guard(lockQueue);
    const uint32_t end = vKeyPlan.empty() ? 0 : vKeyPlan.back().end;
    if (!bKeyFrame && !vKeyPlan.empty() && vKeyPlan.back().end - vKeyPlan.back().first < kLongestKeyRange) {
        ++vKeyPlan.back().end;
    } else {
        vKeyPlan.push_back({end, end + 1});
    }
}

// Waits until a picture is queued, without taking it. The queue is looked at before the abort
// flag, so pictures still queued are reported even when bAbort is set. The lock is released before
// sleeping, or no picture could be pushed meanwhile.
bool SourceReader::WaitForPushedPicture() {
    for (;;) {
        {
            EngineLockGuard guard(lockQueue);
            if (!vFrameQueue.empty()) return true;
        }
        if (bAbort.load()) return false;
        SleepMs(3000);
    }
}

// Pictures not yet read are discarded. A waiting reader notices the end when its current sleep is
// over and it finds the queue empty and the flag set.
void SourceReader::EndPushing() {
    EngineLockGuard guard(lockQueue);
    bAbort = true;
    vFrameQueue.clear();
}

// Frame 0 is a start even with an empty plan. The binary search needs ranges in ascending order,
// which appending, merging and splitting preserve. With {0, 30}, {30, 55}, frame 30 is a start and
// 31 is not.
bool SourceReader::IsKeyFrameStart(uint32_t n) const {
    if (n == 0) return true;
    EngineLockGuard guard(lockQueue);
    const auto it = std::lower_bound(vKeyPlan.begin(), vKeyPlan.end(), n,
                                     [](const KeyRange& range, uint32_t frame) { return range.first < frame; });
    return it != vKeyPlan.end() && it->first == n;
}

// Keeps one scaler and rebuilds it when size, source format or target changes. Input and output
// have the same size, so just the format and the chroma layout are converted.
bool SourceReader::EnsureScaler(int width, int height, int format, int target) {
    if (m_sws_ctx && (width != iPictureWidth || height != iPictureHeight || format != m_swsFormat ||
                      target != m_swsTarget)) {
        m_sws_ctx.reset();
    }
    // Also reached when an earlier attempt failed and left the pointer null, so creation is tried
    // again on the next picture.
    if (!m_sws_ctx) {
        iPictureWidth = width;
        iPictureHeight = height;
        m_swsFormat = format;
        m_swsTarget = target;
        // The tables describe one conversion at one size, so a new scaler has to start with
        // untried ones.
        m_sampleTables = SampleTables();
        m_sws_ctx.reset(sws_getContext(width, height, static_cast<AVPixelFormat>(format), width, height,
                                       static_cast<AVPixelFormat>(target), kScalerFlags, nullptr, nullptr, nullptr));
    }
    return m_sws_ctx != nullptr;
}

bool SourceReader::ConvertPicture(const uint8_t* const src[4], const int srcStride[4], int width, int height,
                                  int format, bool output444) {
    return ConvertPicture(src, srcStride, width, height, format, output444, vPlaneY, vPlaneU, vPlaneV);
}

// The first picture after a scaler is built may build the tables from a probe, is then converted
// by the scaler, and serves to check the tables. Later pictures use the tables if that check
// passed and the scaler otherwise. The delivered samples are the same either way.
bool SourceReader::ConvertPicture(const uint8_t* const src[4], const int srcStride[4], int width, int height,
                                  int format, bool output444, std::vector<uint16_t>& y, std::vector<uint16_t>& u,
                                  std::vector<uint16_t>& v) {
    if (width <= 0 || height <= 0) return false;
    const int target = output444 ? AV_PIX_FMT_YUV444P16LE : AV_PIX_FMT_YUV420P16LE;
    if (!EnsureScaler(width, height, format, target)) return false;
    SampleTables& tables = m_sampleTables;
    if (!tables.bTried) {
        // Set before the attempt, so a conversion that does not suit tables is probed once per
        // scaler and not for each picture.
        tables.bTried = true;
        tables.bReady = MakeSampleTables(width, height, format, target);
    }
    if (tables.bReady && tables.bVerified) {
        MapPlanes(src, srcStride, width, height, output444, y, u, v);
        return true;
    }

    // The scaler may write (and read) a few samples past the end of a row, so it works on
    // padded frame buffers; the delivered planes are copied from there without padding.
    if (!EnsureScaledFrame(width, height, target)) return false;
    if (sws_scale(m_sws_ctx.get(), src, srcStride, 0, height, m_scaled->data, m_scaled->linesize) < 0) return false;

    // Odd 4:2:0 sizes keep the whole chroma samples only. The planes are resized, not made
    // anew: fresh large allocations cost more than the conversion itself.
    const int chromaW = output444 ? width : width / 2;
    const int chromaH = output444 ? height : height / 2;
    y.resize(static_cast<std::size_t>(width) * height);
    u.resize(static_cast<std::size_t>(chromaW) * chromaH);
    v.resize(u.size());
    CopyPlane(m_scaled->data[0], m_scaled->linesize[0], y, width, height, bFlipSource);
    CopyPlane(m_scaled->data[1], m_scaled->linesize[1], u, chromaW, chromaH, bFlipSource);
    CopyPlane(m_scaled->data[2], m_scaled->linesize[2], v, chromaW, chromaH, bFlipSource);

    if (tables.bReady) {
        // The first real picture through both: the tables take over only if they agree.
        const std::vector<uint16_t>* planes[3] = {&y, &u, &v};
        std::vector<uint16_t> mapped;
        // Starts as true so the loop can stop at the first plane that differs. Both results have
        // the flip applied, so they can be compared directly.
        tables.bVerified = true;
        for (int p = 0; p < 3 && tables.bVerified; ++p) {
            const int w = p == 0 ? width : chromaW, h = p == 0 ? height : chromaH;
            mapped.resize(static_cast<std::size_t>(w) * h);
            MapPlane(p, src[p], srcStride[p], w, h, mapped.data());
            tables.bVerified = mapped == *planes[p];
        }
        // After a mismatch the tables are off while bTried stays set, so the scaler does the work
        // until it is rebuilt.
        tables.bReady = tables.bVerified;
    }
    return true;
}

// The frame is reused while size and format match, so its contents last only until the next
// conversion.
bool SourceReader::EnsureScaledFrame(int width, int height, int target) {
    if (!m_scaled || m_scaled->width != width || m_scaled->height != height || m_scaled->format != target) {
        m_scaled = ff::MakeFrame();
        if (!m_scaled) return false;
        m_scaled->width = width;
        m_scaled->height = height;
        m_scaled->format = target;
        if (av_frame_get_buffer(m_scaled.get(), 0) < 0) {
            // Without this, a frame that has its size set but no buffer would pass for a matching
            // one on the next call.
            m_scaled.reset();
            return false;
        }
    }
    return true;
}

// Learns the conversion by running a probe picture through the real scaler, so range and rounding
// need not be known here. Any doubt returns false, and the scaler is used instead.
bool SourceReader::MakeSampleTables(int width, int height, int format, int target) {
    const bool b420 = format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
    const bool b444 = format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUVJ444P;
    // Only 8-bit sources whose chroma layout equals the target's qualify, as a resampled chroma
    // sample would depend on its neighbours. Even 4:2:0 sizes keep the chroma dimensions exact
    // halves.
    if (!((b420 && target == AV_PIX_FMT_YUV420P16LE && width % 2 == 0 && height % 2 == 0) ||
          (b444 && target == AV_PIX_FMT_YUV444P16LE)))
        return false;
    // A picture of the job's size with every sample value, in random neighbourhoods: a
    // conversion that looked at a sample's neighbours or position would give one value two
    // results somewhere.
    ff::Frame probe = ff::MakeFrame();
    if (!probe || !EnsureScaledFrame(width, height, target)) return false;
    probe->width = width;
    probe->height = height;
    probe->format = format;
    if (av_frame_get_buffer(probe.get(), 0) < 0) return false;
    const int shift = b420 ? 1 : 0;
    // A fixed start makes the probe the same for a given size and format. It must not be zero,
    // because the shift-and-xor steps would then produce nothing but zeros.
    uint32_t state = 0x9E3779B9u;
    for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? width : width >> shift, h = p == 0 ? height : height >> shift;
        for (int row = 0; row < h; ++row) {
            uint8_t* line = probe->data[p] + static_cast<std::ptrdiff_t>(row) * probe->linesize[p];
            for (int x = 0; x < w; ++x) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                line[x] = static_cast<uint8_t>(state >> 24);
            }
        }
    }
    if (sws_scale(m_sws_ctx.get(), probe->data, probe->linesize, 0, height, m_scaled->data, m_scaled->linesize) < 0)
        return false;
    for (int p = 0; p < 3; ++p) {
        const int w = p == 0 ? width : width >> shift, h = p == 0 ? height : height >> shift;
        bool seen[256] = {};
        uint16_t* table = m_sampleTables.plane[p];
        for (int row = 0; row < h; ++row) {
            const uint8_t* in = probe->data[p] + static_cast<std::ptrdiff_t>(row) * probe->linesize[p];
            const uint8_t* outBytes = m_scaled->data[p] + static_cast<std::ptrdiff_t>(row) * m_scaled->linesize[p];
            for (int x = 0; x < w; ++x) {
                uint16_t out;
                std::memcpy(&out, outBytes + 2 * x, 2);
                // The first occurrence of a value defines its table entry; each later one must
                // give the same result, or the conversion depends on more than the sample.
                if (!seen[in[x]]) {
                    seen[in[x]] = true;
                    table[in[x]] = out;
                } else if (table[in[x]] != out) {
                    return false;
                }
            }
        }
        // An entry no sample has filled would be unusable, so all 256 values must occur in each
        // plane. Small pictures fail here: 16 x 16 in 4:2:0 has 64 chroma samples per plane.
        for (bool b : seen)
            if (!b) return false;
    }
    return true;
}

// Writes rows without padding, so `out` must hold w * h samples. The flip matches that of
// CopyPlane; the check in ConvertPicture depends on it.
void SourceReader::MapPlane(int p, const uint8_t* src, int srcStride, int w, int h, uint16_t* out) const {
    const uint16_t* table = m_sampleTables.plane[p];
    const MapRowFn mapRow = ChosenMapRow();
    for (int row = 0; row < h; ++row) {
        const int sourceRow = bFlipSource ? h - 1 - row : row;
        mapRow(table, src + static_cast<std::ptrdiff_t>(sourceRow) * srcStride,
               out + static_cast<std::size_t>(row) * w, w);
    }
}

// Sizes the planes as the scaler path does, so a caller cannot tell which path delivered them.
void SourceReader::MapPlanes(const uint8_t* const src[4], const int srcStride[4], int width, int height,
                             bool output444, std::vector<uint16_t>& y, std::vector<uint16_t>& u,
                             std::vector<uint16_t>& v) const {
    const int chromaW = output444 ? width : width / 2;
    const int chromaH = output444 ? height : height / 2;
    y.resize(static_cast<std::size_t>(width) * height);
    u.resize(static_cast<std::size_t>(chromaW) * chromaH);
    v.resize(u.size());
    MapPlane(0, src[0], srcStride[0], width, height, y.data());
    MapPlane(1, src[1], srcStride[1], chromaW, chromaH, u.data());
    MapPlane(2, src[2], srcStride[2], chromaW, chromaH, v.data());
}

bool SourceReader::NextPicture() {
    // Returns before the timer is set up, because the decoding is timed where it happens, in the
    // thread or in TakeAheadPicture.
    if (m_ahead) return TakeAheadPicture();
    // A pushed picture's wait costs no processor time; the clock is the thread's own.
    const StageTimer timer(Stage::Decoding);
    if (bPushMode) return NextPushedPicture();
    // A still has no end: each call converts the same pixels again, and the caller decides how
    // many pictures it takes.
    if (bHdrSource) {
        if (vHdrPixels.empty()) return false;
        const uint8_t* src[4] = {reinterpret_cast<const uint8_t*>(vHdrPixels.data()), nullptr, nullptr, nullptr};
        // Three 16-bit samples per pixel without row padding make 6 bytes per pixel, thus 11520
        // bytes for a width of 1920.
        const int stride[4] = {6 * iHdrWidth, 0, 0, 0};
        return ConvertPicture(src, stride, iHdrWidth, iHdrHeight, AV_PIX_FMT_RGB48LE, bOutput444);
    }
    return NextFilePicture(vPlaneY, vPlaneU, vPlaneV);
}

// Feeds packets to the decoder until it gives a picture, then converts that into the planes passed
// in. Taking the planes as parameters lets the read-ahead thread fill its own set while the caller
// still uses vPlaneY, vPlaneU and vPlaneV.
bool SourceReader::NextFilePicture(std::vector<uint16_t>& y, std::vector<uint16_t>& u, std::vector<uint16_t>& v) {
    if (!m_in_fmt_ctx) {
        PostMessageText("m_in_fmt_ctx==NULL，源视频数据读取失败！");
        return false;
    }
    if (!m_in_dec_ctx) {
        PostMessageText("m_in_dec_ctx==NULL，源视频数据读取失败！");
        return false;
    }
    if (!m_frame) m_frame = ff::MakeFrame();
    if (!m_frame) return false;
    AVCodecContext* decoder = m_in_dec_ctx.get();
    AVPacket* packet = m_packet.get();
    av_frame_unref(m_frame.get());
    for (;;) {
        // Asking for a picture before sending a packet empties the decoder first, so the packet
        // sent afterwards is not refused for lack of room.
        int ret = avcodec_receive_frame(decoder, m_frame.get());
        if (ret == 0) break;
        if (ret == AVERROR_EOF) return false;  // every delayed picture has been delivered
        // EAGAIN means the decoder needs more input and is the normal way on to reading a packet.
        if (ret != AVERROR(EAGAIN)) {
            PostMessageText("ret==%d，源视频解码失败！", ret);
            return false;
        }
        // All input has been handed over, so a decoder still asking for more has nothing left to
        // give.
        if (m_bDraining) return false;
        if (av_read_frame(m_in_fmt_ctx.get(), packet) < 0) {
            // End of the file: an empty packet makes the decoder give up its delayed pictures.
            m_bDraining = true;
            ret = avcodec_send_packet(decoder, nullptr);
        } else if (packet->stream_index != m_video_index) {
            av_packet_unref(packet);
            continue;
        } else {
            ret = avcodec_send_packet(decoder, packet);
            av_packet_unref(packet);
        }
        // End-of-stream is not an error when sending: the loop goes back to receiving, which
        // reports the end itself.
        if (ret < 0 && ret != AVERROR_EOF) {
            PostMessageText("ret==%d，源视频解码失败！", ret);
            return false;
        }
    }

    const AVFrame* frame = m_frame.get();
    const uint8_t* src[4] = {frame->data[0], frame->data[1], frame->data[2], frame->data[3]};
    const int stride[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2], frame->linesize[3]};
    // The frame's own format is used: a stream may change it midway.
    return ConvertPicture(src, stride, frame->width, frame->height, frame->format, bOutput444, y, u, v);
}

// Turns away unknown format codes and empty sizes before anything is built, and records the format
// the caller pushed.
bool SourceReader::PreparePushScaler(const PushedFrame& frame) {
    const AVPixelFormat format = PixelFormatForCode(frame.iFormatCode);
    if (format == AV_PIX_FMT_NONE || frame.width <= 0 || frame.height <= 0) return false;
    // Uses the same size, format and target as the ConvertPicture call in NextPushedPicture, so
    // the scaler made here is the one used there.
    if (!EnsureScaler(frame.width, frame.height, format, AV_PIX_FMT_YUV420P16LE)) return false;
    iPixelFormat = format;
    return true;
}

bool SourceReader::NextPushedPicture() {
    PushedFrame frame;
    for (;;) {
        {
            EngineLockGuard guard(lockQueue);
            if (!vFrameQueue.empty()) {
                // The oldest picture is moved out under the lock; the conversion then runs without
                // it, so pushing can go on meanwhile.
                frame = std::move(vFrameQueue.front());
                vFrameQueue.erase(vFrameQueue.begin());
                break;
            }
        }
        // The frame-by-frame job is finished or aborted.
        if (bAbort.load()) return false;
        SleepMs(3000);
    }
    if (!PreparePushScaler(frame)) return false;
    const AVPixelFormat format = PixelFormatForCode(frame.iFormatCode);
    // Has to precede the copies below, which trust the pitch, the row count and the plane
    // pointers.
    if (!PushedPlanesCover(format, frame.width, frame.height, frame.planes.data(), frame.planes.size())) return false;
    // Zero marks that no picture has arrived since the source was closed. Later pictures of
    // another size do not change these values.
    if (iSourceWidth == 0) {
        // The first picture is the source: its size and depth serve the stages after the reader
        // as a file's would.
        iSourceWidth = frame.width;
        iSourceHeight = frame.height;
        g_bHighDepthSource = IsHighDepthFormat(format);
        g_iLevelSpanMin = g_bHighDepthSource.load() ? 36 : 108;
    }

    // The scaler reads from copies with room after the last row.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const int planes = av_pix_fmt_count_planes(format);
    const uint8_t* src[4] = {};
    int stride[4] = {};
    for (int p = 0; p < planes && p < 4; ++p) {
        const bsPtrDataPitch& plane = frame.planes[static_cast<std::size_t>(p)];
        const int rows = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(frame.height, desc->log2_chroma_h) : frame.height;
        // Reaches to the last sample of the last row, the same extent PushedPlanesCover has
        // checked, so the copy does not read the padding after the final row.
        const std::size_t used = static_cast<std::size_t>(rows - 1) * static_cast<std::size_t>(plane.pitch) +
                                 static_cast<std::size_t>(av_image_get_linesize(format, frame.width, p));
        std::vector<uint8_t>& padded = m_pushInput[p];
        // The buffers stay with the reader, so pictures of equal size need no new allocation. One
        // spare pitch plus the slack lies behind the copied bytes.
        padded.resize(used + static_cast<std::size_t>(plane.pitch) + kScalerReadSlack);
        std::memcpy(padded.data(), plane.data, used);
        src[p] = padded.data();
        // Rows are copied with their padding, so the caller's pitch also holds for the copy.
        stride[p] = plane.pitch;
    }
    // Pushed pictures are always delivered as 4:2:0; the caller's plane copies go with `frame`.
    return ConvertPicture(src, stride, frame.width, frame.height, format, false);
}
