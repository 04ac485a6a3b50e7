/*
 * Turns engine messages, which arrive as finished Chinese text, back into the format and values
 * they were made from, and words them for the reader. A message loses its final line feed, is
 * compared with the table's formats by their literal text, and the strings found between the
 * literals go into the numbered places of the chosen wording. The table is constant and nothing
 * else is kept between calls, so the order of calls does not matter. Language selection is
 * separate: the caller picks once and passes the result with each message.
 */
#include "frame/MessageCatalogue.h"

#include <cstdlib>
#include <cstring>

namespace omvmsg {
// The format is the lookup key and must agree byte for byte with what the engine posts, down to
// spaces and full-width punctuation; otherwise the message falls through untranslated. In the
// translations %1 is the first conversion, %2 the second, so a wording may reorder or omit values.
// A new format needs at most seven conversions, the limit of FindEntry's search.
const std::vector<CatalogueEntry>& Catalogue() {
    // Built on the first call and never changed afterwards, so the entry pointers FindEntry hands
    // out stay good for the life of the program. Since C++11 the first call may come from several
    // threads at once.
    static const std::vector<CatalogueEntry> entries = {
        // Engine control and admission.
        {"调用了CancelCurConvert，取消了转化！", "Cancel requested: the conversion is being stopped.", nullptr, false},
        {"调用了FinishedOMV！", "FinishedOMV called.", nullptr, false},
        {"输入的源VR视频文件名为空！", "The source VR video name is empty.", nullptr, false},
        {"输出的OMV/OMB视频文件名为空！", "The output OMV/OMB name is empty.", nullptr, false},
        {"输出的OMV/OMB视频文件名太短（需要有文件后缀名）！", "The output OMV/OMB name is too short (it needs a suffix).", nullptr, false},
        {"输出文件后缀名，必须是omb！", "The output suffix must be omb.", nullptr, false},
        {"输出文件名是一个已经存在的文件夹！", "The output name is an existing folder.", nullptr, false},
        {"输出文件所在的文件夹不存在！", "The output's folder does not exist.", nullptr, false},
        {"输出文件所在的文件夹无法写入！", "The output's folder cannot be written.", nullptr, false},
        {"输出文件与源视频文件是同一个文件，转化会毁掉源视频，不能转化！", "The output is the source video itself; converting would destroy it.", nullptr, false},
        {"输出文件正在被另一个转化任务使用，请等它结束后再试！", "The output is in use by another conversion; try again when it has ended.", nullptr, false},
        {"当前正在处理其他VR视频的转化，请你等处理完后，再调用！", "Another VR video is being converted; wait until it has finished.", nullptr, false},
        {"源VR视频读取失败，除了源VR视频格式无法识别外，还可能是文件名异常！推荐把文件名修改成字母数字的简单文件名再试一次！", "The source VR video could not be read: its format is not recognised or its name is unusual. Try a simple name of letters and digits.", nullptr, false},
        {"iResolutionType最小为256 X 4、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！", "iResolutionType must be 256 x 4 to 256 x 24; 256 x 6 is recommended, 256 x 8 for 10K sources.", nullptr, false},
        {"iResolutionType最小为256 X 5、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！", "iResolutionType must be 256 x 5 to 256 x 24; 256 x 6 is recommended, 256 x 8 for 10K sources.", nullptr, false},
        {"iDestResolutionType最小为256 X 4、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！", "iDestResolutionType must be 256 x 4 to 256 x 24; 256 x 6 is recommended, 256 x 8 for 10K sources.", nullptr, false},
        {"iDestResolutionType最小为256 X 5、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！", "iDestResolutionType must be 256 x 5 to 256 x 24; 256 x 6 is recommended, 256 x 8 for 10K sources.", nullptr, false},
        {"生成omb文件，iResolutionType必须为512的倍数，如：256 X 4、256 X 5、256 X 6、256 X 7、256 X 8……！", "For an omb file iResolutionType must be a multiple of 256: 256 x 4, 256 x 5, 256 x 6, 256 x 7, 256 x 8 ...", nullptr, false},
        {"g_pMyMp4 == NULL！", "The engine is not initialised (no source reader).", nullptr, false},
        {"g_pMyMp4R == NULL！", "The engine is not initialised (no right-eye reader).", nullptr, false},
        {"g_pOmvFile == NULL！", "The engine is not initialised (no converter).", nullptr, false},
        {"iFrameRate必须在1到1000之间！", "iFrameRate must be between 1 and 1000.", nullptr, false},
        {"文件名太长，不能超过1023个字节！", "The file name is too long; at most 1023 bytes.", nullptr, false},
        // Video job.
        {"开始检测源VR视频文件！", "Scanning the source VR video.", nullptr, false},
        {"开始视频流数据的解码、编码 及 格式转化！", "Decoding, re-projecting and encoding the video.", nullptr, false},
        {"已经取消了视频转化！", "Video conversion cancelled.", nullptr, false},
        {"开始音频流数据的格式转化！", "Converting the audio.", nullptr, false},
        {"已经取消了音频转化！", "Audio conversion cancelled.", nullptr, false},
        {"开始保存新的OMV的VR视频文件！lTotalAudioFrameNum=%d lAudioHeadInfoSize=%lld lAudioStreamTotalSize=%lld", "Saving the new OMV VR video file.", "开始保存新的OMV的VR视频文件！", false},
        {"已经取消了文件保存！", "Saving cancelled.", nullptr, false},
        {"成功中断了OMV文件的转化！", "The OMV conversion was stopped.", nullptr, false},
        {"成功转化成OMV，并存放在 %s ！", "Converted to OMV and saved as %1.", nullptr, false},
        {"保存OMV文件失败，请检查磁盘空间或文件权限！", "Saving the OMV file failed; check disk space and file permissions.", nullptr, false},
        {"转化OMV过程中，源始视频读取出现意外错误，转化中断！", "Reading the source video failed unexpectedly; the conversion was stopped.", nullptr, false},
        {"内存不足，无法分配视频转化所需的缓存！", "Not enough memory for the conversion's buffers.", nullptr, false},
        {"源视频的分辨率太低，暂时性禁止，低分辨率的VR视频向高分辨率的VR视频转化！", "The source resolution is too low: converting a low-resolution VR video to a higher resolution is not allowed.", nullptr, false},
        {"源视频的分辨率太低，暂时性禁止，低分辨率的VR视频向高分辨率的VR视频转化！1", "The source resolution is too low: converting a low-resolution VR video to a higher resolution is not allowed. (1)", nullptr, false},
        {"你当前的码率是 %d Kbps，达不到要求的最低码率%d Kbps，需要不顾清晰度强制转化吗？根据你当前的分辨率推荐你使用 %d Kbps 以上的码率！", "The source bit rate is %1 kbps, below the required minimum of %2 kbps. For this resolution at least %3 kbps is recommended.", nullptr, false},
        {"你选择的分辨率太高。当前，用户所能够选择的最高分辨率为 16384 * 16384 * 6，后期可能会根据情况调整！", "The chosen resolution is too high; the highest is 16384 * 16384 * 6.", nullptr, false},
        {"你选择的分辨率太低。当前，用户所能够选择的最低分辨率为 1024 * 1024 * 6，后期可能会根据情况调整！", "The chosen resolution is too low; the lowest is 1024 * 1024 * 6.", nullptr, false},
        {"左右眼两个独立视频源的尺寸不一样大，不能转化！", "The left-eye and right-eye sources differ in size; they cannot be converted.", nullptr, false},
        // Range tasks of a farm conversion and their join.
        {"开始视频流数据的解码、编码 及 格式转化！第 %d 段：第 %u 至 %u 帧。", "Decoding, re-projecting and encoding the video: task %1, frames %2 to %3.", nullptr, false},
        {"第 %d 段转化完成！", "Task %1 finished.", nullptr, false},
        {"第 %d 段转化失败，没有留下结果！", "Task %1 failed and left no result.", nullptr, false},
        {"源视频与分段计划不符（帧数或关键帧不同），不能继续！", "The source video does not match the plan (frame count or key frames differ); stopping.", nullptr, false},
        {"开始合并各段的转化结果！", "Joining the tasks' results.", nullptr, false},
        {"第 %d 段的转化结果已损坏或不属于这个计划，不能合并！", "Task %1's result is damaged or belongs to another plan; nothing is joined.", nullptr, false},
        {"合并失败，没有写入任何文件！", "The join failed; no file was written.", nullptr, false},
        // Audio and subtitle replacement.
        {"开始第一个文本文件字幕数据的格式解析！", "Reading the first subtitle file.", nullptr, false},
        {"开始第二个文本文件字幕数据的格式解析！", "Reading the second subtitle file.", nullptr, false},
        {"开始字幕数据的格式转化！", "Converting the subtitles.", nullptr, false},
        {"字幕文件无法读取（不存在、不是普通文件或没有读取权限），OMV文件没有改动！%s", "A subtitle file cannot be read (missing, not a regular file or not readable); the OMV file is unchanged. %1", nullptr, false},
        {"保存OMV文件失败，请检查磁盘空间或文件权限！原来的OMV文件没有改动！", "Saving the OMV file failed; check disk space and file permissions. The original OMV file is unchanged.", nullptr, false},
        {"OMV文件无法打开、不是OMB文件或者已经损坏，原来的OMV文件没有改动！", "The OMV file cannot be opened, is no OMB file or is damaged; it is unchanged.", nullptr, false},
        {"源文件与OMV文件或其临时文件是同一个文件，转化会毁掉源文件，不能转化！", "The source is the OMV file or one of its temporary files; converting would destroy it.", nullptr, false},
        // Panoramas.
        {"开始转化全景图%s ！", "Converting panorama %1.", nullptr, false},
        {"源全景图文件%s读取失败 ！", "Reading panorama %1 failed.", nullptr, false},
        {"源全景图文件%s不是一张图片，无法转化 ！", "%1 is not a picture; it cannot be converted.", nullptr, false},
        {"目标全景图文件%s后缀名，不是omp，无法转化 ！", "The target %1 does not end in omp; it cannot be converted.", nullptr, false},
        {"目标全景图文件%s所在的文件夹不存在 ！", "The folder of the target %1 does not exist.", nullptr, false},
        {"目标全景图文件%s是一个已经存在的文件夹 ！", "The target %1 is an existing folder.", nullptr, false},
        {"目标全景图文件%s与源全景图是同一个文件，转化会毁掉源文件，不能转化 ！", "The target %1 is the source picture itself; converting would destroy it.", nullptr, false},
        {"目标全景图文件%s无法创建 ！", "The target %1 cannot be created.", nullptr, false},
        {"目标全景图文件%s写入失败 ！", "Writing the target %1 failed.", nullptr, false},
        {"目标全景图文件%s正在被另一个转化任务使用，请等它结束后再试！", "The target %1 is in use by another conversion; try again when it has ended.", nullptr, false},
        {"全景图编码器打开失败，无法转化 ！", "The panorama encoder could not be opened.", nullptr, false},
        {"全景图编码失败，无法转化 ！", "Encoding the panorama failed.", nullptr, false},
        // Projection and mapping tables.
        {"渲染参数无效！", "Invalid rendering parameters.", nullptr, false},
        {"映射表与视频不符！", "The mapping table does not fit the video.", nullptr, false},
        {"内存不足！", "Not enough memory.", nullptr, false},
        {"映射缓存文件无法读取，正在重建映射表！", "The mapping cache file cannot be read; rebuilding the mapping tables.", nullptr, false},
        {"映射缓存文件已损坏，正在重建映射表！", "The mapping cache file is damaged; rebuilding the mapping tables.", nullptr, false},
        {"映射缓存文件版本不符，正在重建映射表！", "The mapping cache file has another version; rebuilding the mapping tables.", nullptr, false},
        {"映射缓存文件保存失败，下次转化需要重建映射表！", "Saving the mapping cache file failed; the next conversion will rebuild the tables.", nullptr, false},
        {"分辨率过高，映射表超出容量，请降低分辨率！", "The resolution is too high for the mapping table; choose a lower one.", nullptr, false},
        // Source reading.
        {"源视频文件读取失败！建议把源视频文件名改成纯字母数字、无空格的文件名再试一次！", "Reading the source video failed. Try a name of letters and digits without blanks.", nullptr, false},
        {"源视频文件中找不到视频信息！", "The source file holds no video.", nullptr, false},
        {"源视频文件中找不到流信息！", "The source file holds no stream information.", nullptr, false},
        {"ret==%d，源视频解码失败！", "Decoding the source video failed (%1).", nullptr, false},
        {"源视频解码失败！", "Decoding the source video failed.", nullptr, false},
        {"源音频解码失败！", "Decoding the source audio failed.", nullptr, false},
        {"m_in_dec_ctx==NULL，源视频数据读取失败！", "Reading the source video failed (no decoder).", nullptr, false},
        {"m_in_fmt_ctx==NULL，源视频数据读取失败！", "Reading the source video failed (not open).", nullptr, false},
        // Internal diagnostics: the log only.
        {"rScaleHeight = %d", "", nullptr, true},
        {"b3ByteIndex =  true", "", nullptr, true},
        {"Error iThisWeight=%lld", "", nullptr, true},
        {"Error _idx=%d vAllPointBuffer.size()=%d", "", nullptr, true},
        {"1 dAllWeight = %f", "", nullptr, true},
        {"2 dAllWeight = %f", "", nullptr, true},
        {"cFileNameBuf = %s", "", nullptr, true},
        {"End", "", nullptr, true},
        // The picture reader's section lines: a divider, a digit, a divider.
        {"------------------------------------------------1------------------------------------------------", "", nullptr, true},
        {"------------------------------------------------2------------------------------------------------", "", nullptr, true},
        {"------------------------------------------------3------------------------------------------------", "", nullptr, true},
    };
    return entries;
}

namespace {

// Length of the printf conversion at format[i] ('%' there), 0 for "%%".
size_t ConversionLength(const char* format, size_t i) {
    // Flags, width and precision are skipped first, then length modifiers, then one conversion
    // letter: "%lld" gives 4, "%d" gives 2. Both loops test for the terminator themselves because
    // strchr also finds '\0' in its set and would otherwise run past the end of the format.
    size_t j = i + 1;
    if (format[j] == '%') return 0;
    while (format[j] != '\0' && std::strchr("-+ #0123456789.", format[j]) != nullptr) ++j;
    while (format[j] != '\0' && std::strchr("hlLzjt", format[j]) != nullptr) ++j;
    // A format that ends inside a conversion stops at its terminator, so the caller's index never
    // steps beyond it.
    if (format[j] != '\0') ++j;
    return j - i;
}

// Splits a format into literal pieces around its conversions: pieces.size() == conversions + 1.
std::vector<std::string> LiteralPieces(const char* format) {
    // Starts with one empty piece, so a format that begins with a conversion still has a first
    // literal, and one that ends with a conversion has an empty last one. "ret==%d!" becomes
    // "ret==" and "!"; "%s" alone becomes two empty pieces.
    std::vector<std::string> pieces(1);
    for (size_t i = 0; format[i] != '\0';) {
        if (format[i] != '%') {
            pieces.back() += format[i++];
            continue;
        }
        const size_t length = ConversionLength(format, i);
        // Length 0 marks "%%", which printf prints as a single percent sign. It joins the current
        // literal and does not count as a conversion, so it takes no number in the translations.
        if (length == 0) {
            pieces.back() += '%';
            i += 2;
        } else {
            // A conversion closes the current literal and opens the next, which keeps the piece
            // count one above the conversion count even when two conversions stand side by side.
            pieces.emplace_back();
            i += length;
        }
    }
    return pieces;
}

// Reverses printf by text alone: the first and last literals are pinned to the ends of the
// message, those between are searched from left to right, and whatever lies in the gaps is a
// value. Values are not checked against their conversion type, so %d accepts any text. `values` is
// written only on a match with at least one conversion; a fixed text or a failure leaves it as it
// was.
bool Matches(const char* format, const std::string& message, std::vector<std::string>* values) {
    const std::vector<std::string> pieces = LiteralPieces(format);
    // Without conversions the whole text must be equal, which is why the low-resolution message
    // and its variant ending in "1" need separate entries.
    if (pieces.size() == 1) return message == pieces[0];
    const std::string& first = pieces.front();
    const std::string& last = pieces.back();
    // The length test comes first: it keeps the subtraction below from wrapping and stops the two
    // end literals from sharing bytes. With the ends "ab" and "ba", the message "aba" is refused
    // although it starts and ends correctly.
    if (message.size() < first.size() + last.size() || message.compare(0, first.size(), first) != 0 ||
        message.compare(message.size() - last.size(), last.size(), last) != 0)
        return false;
    // Values and inner literals must lie in [at, end), the part between the two pinned ends.
    const size_t end = message.size() - last.size();
    size_t at = first.size();
    std::vector<std::string> found;
    // Each inner literal is taken at its earliest position, so a value ends where the following
    // literal first appears. For "task %d, frames %u to %u" and "task 2, frames 0 to 499", the
    // loop finds "2" and "0", and the last gap gives "499". Two adjacent conversions have an empty
    // literal between them: the first value is then empty and the next takes the text.
    for (size_t p = 1; p + 1 < pieces.size(); ++p) {
        const size_t next = message.find(pieces[p], at);
        if (next == std::string::npos || next > end) return false;
        found.push_back(message.substr(at, next - at));
        at = next + pieces[p].size();
    }
    // An inner literal may begin before `end` and still reach into the last one; that is no match,
    // and the length below would wrap.
    if (at > end) return false;
    // The last value runs up to the pinned end, so in a format with a single %s a file name may
    // itself contain the closing text and is still recovered whole.
    found.push_back(message.substr(at, end - at));
    // Moved out only after every piece has fitted, so a candidate that fails halfway leaves no
    // partial values for the next one.
    if (values) *values = std::move(found);
    return true;
}

// Only a percent sign followed by 1 to 9 is a placeholder; other percent signs are copied as they
// stand, and "%%" stays two characters. The pass goes over the template once, so a value that
// contains "%1" itself is not expanded again.
std::string Substitute(const char* text, const std::vector<std::string>& values) {
    std::string out;
    for (size_t i = 0; text[i] != '\0'; ++i) {
        if (text[i] == '%' && text[i + 1] >= '1' && text[i + 1] <= '9') {
            const size_t index = static_cast<size_t>(text[i + 1] - '1');
            // A number with no value behind it vanishes from the text instead of showing as a raw
            // placeholder.
            if (index < values.size()) out += values[index];
            // Steps over the digit; the loop's own increment takes the percent sign.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

// Makes one pass over the table for each conversion count from 0 to 7. Among entries with equal
// counts the earlier one in the table wins, so the order matters where two formats could fit the
// same text. `values` may be null when only the entry is wanted, and it keeps its old contents
// when a fixed text matches.
const CatalogueEntry* FindEntry(const std::string& message, std::vector<std::string>* values) {
    // Entries with fewer conversions first, so a fixed text wins over a format that could also
    // swallow it.
    for (int conversions = 0; conversions < 8; ++conversions) {
        for (const CatalogueEntry& entry : Catalogue()) {
            // One piece more than conversions, hence the minus one.
            if (static_cast<int>(LiteralPieces(entry.format).size()) - 1 != conversions) continue;
            if (Matches(entry.format, message, values)) return &entry;
        }
    }
    return nullptr;
}

// The saving message shows the three outcomes: English gets its own sentence without the figures,
// Chinese gets the shortened text with the "lTotalAudioFrameNum=..." tail gone, and an entry
// without a Chinese text would show the message itself.
std::string ShowEngineMessage(const std::string& message, Language language) {
    std::string text = message;
    // Queued messages end in a line feed that the formats lack, and with it neither a fixed text
    // nor a closing literal would match. Just one is removed.
    const bool lineFeed = !text.empty() && text.back() == '\n';
    if (lineFeed) text.pop_back();
    std::vector<std::string> values;
    const CatalogueEntry* entry = FindEntry(text, &values);
    // Returns the original argument, with its line feed still in place.
    if (entry == nullptr) return message;
    // Empty even when the message had a line feed, so a caller can drop the line by testing for an
    // empty string.
    if (entry->internal) return std::string();
    std::string shown;
    if (language == Language::English)
        shown = Substitute(entry->english, values);
    else
        shown = entry->chinese != nullptr ? Substitute(entry->chinese, values) : text;
    // Every branch above worked on text without the line feed, so it is put back here once for all
    // of them.
    return lineFeed ? shown + '\n' : shown;
}

// Any word other than exactly "en" or "zh", the empty string included, leaves the choice to the
// environment.
Language ChooseLanguage(const std::string& word) {
    if (word == "en") return Language::English;
    if (word == "zh") return Language::Chinese;
    // The usual POSIX order of precedence: LC_ALL overrides LC_MESSAGES, which overrides LANG.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        // An empty variable counts as unset and passes the choice on to the next.
        if (value == nullptr || *value == '\0') continue;
        // The first variable with a value decides alone: LC_ALL=C gives English even when LANG is
        // zh_CN.UTF-8. Two characters are compared, so zh_CN, zh_TW and plain zh all give Chinese.
        return std::strncmp(value, "zh", 2) == 0 ? Language::Chinese : Language::English;
    }
    return Language::English;
}

}  // namespace omvmsg
