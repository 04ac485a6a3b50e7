/*
 * Reads RGBE pictures as luminance or as tone-mapped 16-bit RGB. ReadHdrHeader has to run first,
 * since it leaves the file at the first pixel, where ReadHdrLuminance or ReadHdrRgb16 goes on;
 * both share one pixel decoder and differ in the sink they give it. The tone curve lives in three
 * globals: AnalyseHdrExposure measures them from the luminance, ApplyHdrSideFile may then replace
 * the scale, and ToneMapHdrPixel reads them. Both of those steps therefore belong before
 * ReadHdrRgb16 on the same picture.
 */
#include "source/HdrReader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "frame/Diagnostics.h"
#include "frame/Messages.h"

// The tone curve shared by the functions below. These are plain globals without a lock, so no
// analysis may run while another thread maps pixels, and values from one picture stay in force
// until they are replaced.
double dHdrScale = 1.0;
double dHdrGamma = 0.36;
double dHdrNorm = 1.5;

namespace {

// One bin per whole luminance level; the last one also collects everything brighter.
constexpr int kHistogramBins = 8192;
constexpr const char* kDivider = "------------------------------------------------";

int ReadError(const FileHandle& file) {
    PostDiagnostic("RGBE read error: %s", file.AtEnd() ? "unexpected end of file" : "read failed");
    return -1;
}

int FormatError(const char* what) {
    PostDiagnostic("RGBE bad file format: %s", what);
    return -1;
}

int MemoryError(const char* what) {
    PostDiagnostic("RGBE error: %s", what);
    return -1;
}

// Bytes from the current position to the end of the file, or -1 when unknown.
int64_t RemainingBytes(FileHandle& file) {
    const int64_t here = file.Tell();
    const int64_t end = file.Size();
    // A failed Tell or Size ends up here as well, and the header check then goes without a size
    // limit.
    if (here < 0 || end < here) return -1;
    return end - here;
}

// Fewest bytes that can encode a picture of this size: every scanline needs its 4-byte
// marker and, per component, at least one two-byte run for each 127 pixels.
int64_t MinimumPixelBytes(int width, int height) {
    // Widths outside 8 to 32767 are always stored plain, at four bytes per pixel.
    if (width < 8 || width > 0x7fff) return int64_t{4} * width * height;
    // Rounds up: 1000 pixels need (1000 + 126) / 127 = 8 runs, so a row takes at least 4 + 64 = 68
    // bytes instead of 4000 plain ones.
    const int64_t runsPerComponent = (width + 126) / 127;
    return int64_t{height} * (4 + 8 * runsPerComponent);
}

// Feeds each decoded pixel, in file order, to `sink(index, rgbe)`.
template <typename Sink>
int ReadPlainPixels(FileHandle& file, int64_t first, int64_t count, Sink& sink) {
    uint8_t block[4 * 1024];
    int64_t done = 0;
    while (done < count) {
        const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(count - done, sizeof block / 4));
        // Only whole pixels count; the bytes of a cut last one are dropped.
        const std::size_t got = static_cast<std::size_t>(file.ReadSome(block, 4 * want) / 4);
        for (std::size_t i = 0; i < got; ++i) sink(first + done + static_cast<int64_t>(i), block + 4 * i);
        done += static_cast<int64_t>(got);
        // The whole pixels that did arrive have already gone to the sink, so a failed read leaves
        // a partly filled picture.
        if (got < want) return ReadError(file);
    }
    return 0;
}

// Decodes row by row and hands each pixel to the sink as soon as its row is complete. Returns 0,
// or -1 after reporting the error; rows delivered before an error stay delivered.
template <typename Sink>
int ReadPixelData(FileHandle& file, int width, int height, Sink& sink) {
    if (width <= 0 || height <= 0) return 0;
    const int64_t total = int64_t{width} * height;
    if (width < 8 || width > 0x7fff) return ReadPlainPixels(file, 0, total, sink);

    std::unique_ptr<uint8_t[]> scanline;
    for (int row = 0; row < height; ++row) {
        uint8_t rgbe[4];
        if (!file.Read(rgbe, 4)) return ReadError(file);
        const int64_t rowStart = int64_t{row} * width;
        // A run-length encoded row starts with 2, 2 and the width in two bytes, whose top bit is
        // clear because the width is at most 32767.
        if (rgbe[0] != 2 || rgbe[1] != 2 || (rgbe[2] & 0x80) != 0) {
            // Not run-length encoded: this pixel and all that follow are plain.
            sink(rowStart, rgbe);
            return ReadPlainPixels(file, rowStart + 1, total - rowStart - 1, sink);
        }
        // The width is stored high byte first: 2048 is 8, 0.
        if (((static_cast<int>(rgbe[2]) << 8) | rgbe[3]) != width) return FormatError("wrong scanline width");
        if (!scanline) {
            scanline.reset(new (std::nothrow) uint8_t[static_cast<std::size_t>(width) * 4]);
            if (!scanline) return MemoryError("unable to allocate buffer space");
        }
        // Components are stored one after the other: all r, then g, b and e.
        for (int component = 0; component < 4; ++component) {
            uint8_t* ptr = scanline.get() + static_cast<std::size_t>(component) * width;
            uint8_t* const end = ptr + width;
            while (ptr < end) {
                uint8_t run[2];
                if (!file.Read(run, 2)) return ReadError(file);
                // Above 128 the second byte is repeated: 131, 7 stands for three sevens. The count
                // is checked against the rest of this component's row before anything is written.
                if (run[0] > 128) {
                    const int count = run[0] - 128;
                    if (count > end - ptr) return FormatError("bad scanline data");
                    std::memset(ptr, run[1], static_cast<std::size_t>(count));
                    ptr += count;
                } else {
                    const int count = run[0];
                    // Up to 128 the count gives the literal bytes that follow, and the first of
                    // them is already in run[1], so count - 1 remain to be read. A count of 0 is
                    // refused because that first byte would be stored all the same.
                    if (count == 0 || count > end - ptr) return FormatError("bad scanline data");
                    *ptr++ = run[1];
                    if (count > 1) {
                        if (!file.Read(ptr, static_cast<uint64_t>(count - 1))) return ReadError(file);
                        ptr += count - 1;
                    }
                }
            }
        }
        // Gathers the four component rows back into pixels: r of pixel x is at x, g one width
        // further on, then b and e.
        const uint8_t* line = scanline.get();
        for (int x = 0; x < width; ++x) {
            const uint8_t pixel[4] = {line[x], line[x + width], line[x + 2 * width], line[x + 3 * width]};
            sink(rowStart + x, pixel);
        }
    }
    return 0;
}

// Limits to [0, 1]; a value that is not a number counts as 0.
double Unit(double v) {
    // Written as a negated comparison because any comparison with NaN is false.
    if (!(v > 0.0)) return 0.0;
    return v > 1.0 ? 1.0 : v;
}

// Accepts only digits, points, tabs and line ends, with at least one digit and one point. "1.5"
// passes, while "2", "-1.5", "1e3" and text with spaces do not.
bool IsSideFileText(const char* text) {
    bool digit = false;
    bool point = false;
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            digit = true;
        } else if (c == '.') {
            point = true;
        } else if (c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
    }
    return digit && point;
}

}  // namespace

// Scales the mantissas by 2 to the power e - 128 and does not divide them by 256: mantissa 100
// gives 400 with e = 130 and 25 with e = 126.
void RgbeToFloat(const uint8_t rgbe[4], float* r, float* g, float* b) {
    const int e = rgbe[3];
    float factor = 1.0f;
    // The shift is taken modulo 32, so an exponent byte of 0 gives the factor 1.
    if (e > 128) {
        factor = static_cast<float>(uint32_t{1} << ((e - 128) & 31));
    } else if (e < 128) {
        factor = 1.0f / static_cast<float>(uint32_t{1} << ((128 - e) & 31));
    }
    *r = rgbe[0] * factor;
    *g = rgbe[1] * factor;
    *b = rgbe[2] * factor;
}

// Returns 0 with the file at the first pixel, or -1 with width and height still 0, as they are set
// only after the last check. Header values found before an error stay in info.
int ReadHdrHeader(FileHandle& file, int* width, int* height, HdrHeaderInfo* info) {
    HdrHeaderInfo local;
    if (info == nullptr) info = &local;
    *info = HdrHeaderInfo{};
    *width = 0;
    *height = 0;

    char buf[128];
    if (!file.ReadLine(buf, sizeof buf)) return ReadError(file);
    if (buf[0] == '#' && buf[1] == '?') {
        info->valid |= kHdrValidProgramType;
        std::size_t i = 0;
        for (; i < sizeof info->programtype - 1; ++i) {
            const char c = buf[i + 2];
            if (c == '\0' || std::isspace(static_cast<unsigned char>(c))) break;
            info->programtype[i] = c;
        }
        info->programtype[i] = '\0';
        if (!file.ReadLine(buf, sizeof buf)) return ReadError(file);
    }
    for (;;) {
        // The FORMAT line has to come before the first blank line, and gamma and exposure are
        // picked up only ahead of it.
        if (buf[0] == '\0' || buf[0] == '\n') return FormatError("no FORMAT specifier found");
        // The comparison includes the line feed, so a line that ends in a carriage return and a
        // line feed does not match.
        if (std::strcmp(buf, "FORMAT=32-bit_rle_rgbe\n") == 0) break;
        float value = 0.0f;
        if (std::sscanf(buf, "GAMMA=%g", &value) == 1) {
            info->gamma = value;
            info->valid |= kHdrValidGamma;
        } else if (std::sscanf(buf, "EXPOSURE=%g", &value) == 1) {
            info->exposure = value;
            info->valid |= kHdrValidExposure;
        }
        if (!file.ReadLine(buf, sizeof buf)) return ReadError(file);
    }
    if (!file.ReadLine(buf, sizeof buf)) return ReadError(file);
    if (std::strcmp(buf, "\n") != 0) return FormatError("missing blank line after FORMAT specifier");
    if (!file.ReadLine(buf, sizeof buf)) return ReadError(file);
    int h = 0;
    int w = 0;
    // Only this orientation is read, with the height first: "-Y 512 +X 1024" is 1024 wide and 512
    // high.
    if (std::sscanf(buf, "-Y %d +X %d", &h, &w) < 2) return FormatError("missing image size specifier");

    // Everything later is sized from these two numbers: refuse what no real file can hold.
    if (w <= 0 || h <= 0 || int64_t{w} * h > kMaxHdrPixels) return FormatError("image size out of range");
    const int64_t remaining = RemainingBytes(file);
    if (remaining >= 0 && remaining < MinimumPixelBytes(w, h)) return FormatError("image size exceeds the file");
    *width = w;
    *height = h;
    return 0;
}

// The buffer must hold width * height floats; the sink writes by pixel index and checks no bounds.
int ReadHdrLuminance(FileHandle& file, float* data, int width, int height) {
    auto sink = [data](int64_t index, const uint8_t* rgbe) {
        float r, g, b;
        RgbeToFloat(rgbe, &r, &g, &b);
        data[index] = static_cast<float>(0.299 * r + 0.587 * g + 0.114 * b);
    };
    return ReadPixelData(file, width, height, sink);
}

// The buffer must hold three values per pixel, and the tone curve has to be set before the call,
// since each pixel is mapped as it is decoded.
int ReadHdrRgb16(FileHandle& file, uint16_t* data, int width, int height) {
    auto sink = [data](int64_t index, const uint8_t* rgbe) {
        float r, g, b;
        RgbeToFloat(rgbe, &r, &g, &b);
        ToneMapHdrPixel(r, g, b, data + 3 * index);
    };
    return ReadPixelData(file, width, height, sink);
}

bool AnalyseHdrLevels(const float* luminance, int width, int height) {
    std::vector<uint64_t> histogram(kHistogramBins, 0);
    // Only the middle two thirds of the rows count: 100 to 499 of 600.
    for (int y = height / 6; y < 5 * height / 6; ++y) {
        const float* row = luminance + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            const double level = std::clamp(static_cast<double>(row[x]), 0.0, 65536.0);
            const int bin = std::min(static_cast<int>(level), kHistogramBins - 1);
            ++histogram[static_cast<std::size_t>(bin)];
        }
    }
    // From here on a bin holds the number of pixels at or below its level, so total minus a bin is
    // the number above it.
    for (int i = 1; i < kHistogramBins; ++i) histogram[i] += histogram[i - 1];
    const uint64_t total = histogram[kHistogramBins - 1];

    // The level below which lies all but at most 0.5 % of the counted pixels.
    int level = 0;
    for (int idx = kHistogramBins - 1; idx >= 1; --idx) {
        if (200 * (total - histogram[idx]) > total) {
            level = idx;
            break;
        }
    }
    // Too few pixels above level 0, or no rows at all, leave the tone curve as it was.
    if (level == 0) return false;

    const double b = level;
    dHdrScale = 1.0;
    // With b = 2048 the scale is sqrt(4) = 2, x is 2048 / 512 = 4, gamma is sqrt(0.5 * 0.5) = 0.5,
    // g is 2 and the norm 1.5.
    if (b > 512) dHdrScale = std::clamp(std::sqrt(b / 512.0), 1.0, 4.0);
    const double x = b / (dHdrScale * 256.0);
    const double gamma = std::pow(std::log(2.0) / std::log(x) * 0.5, 0.5);
    // For x below 1 the logarithm is negative and its root NaN, which becomes gamma 1. At x = 1
    // the division gives infinity, which the clamp also brings to 1.
    dHdrGamma = std::isnan(gamma) ? 1.0 : std::clamp(gamma, 0.0, 1.0);
    const double g = std::max(std::pow(x, dHdrGamma), 1.0);
    // This is the curve's own value at x, so ToneMapHdrPixel maps level b to exactly 1 before its
    // final power; for x up to 1 the norm is 1.
    dHdrNorm = 2.0 - 1.0 / g;
    return true;
}

bool AnalyseHdrExposure(const std::string& path) {
    FileHandle file(path, FileMode::Read);
    if (!file.IsOpen()) return false;
    int width = 0;
    int height = 0;
    bool ok = ReadHdrHeader(file, &width, &height, nullptr) == 0;
    std::vector<float> luminance;
    if (ok) {
        luminance.assign(static_cast<std::size_t>(width) * height, 0.0f);
        ok = ReadHdrLuminance(file, luminance.data(), width, height) == 0;
    }
    if (!ok) return false;
    // The result is not passed on: a picture too dark to measure still counts as read, with the
    // tone curve unchanged.
    AnalyseHdrLevels(luminance.data(), width, height);
    return true;
}

// Replaces only the scale; gamma and norm stay as the analysis left them. It has to follow the
// analysis, because without a valid side file it writes out the scale currently in force.
void ApplyHdrSideFile(const std::string& picturePath) {
    const std::string sidePath = picturePath + ".txt";
    PostMessageText("%s1%s", kDivider, kDivider);
    bool valid = false;
    if (FileHandle side(sidePath, FileMode::Read); side.IsOpen()) {
        char text[129] = {};
        const std::size_t got = static_cast<std::size_t>(side.ReadSome(text, 128));
        text[got] = '\0';
        PostMessageText("cFileNameBuf = %s", text);
        // A full buffer means the file is too long to be a plain number.
        if (got < 128 && IsSideFileText(text)) {
            const double value = std::atof(text);
            // A scale of zero would divide every sample by zero in the tone map.
            if (std::isfinite(value) && value > 0.0) {
                dHdrScale = value;
                valid = true;
            }
        }
        PostMessageText("End");
    }
    PostMessageText("%s2%s", kDivider, kDivider);
    if (!valid) {
        // Best effort: without the side file the next run measures the scale again.
        const int length = std::snprintf(nullptr, 0, "%f", dHdrScale);
        std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
        std::snprintf(text.data(), text.size() + 1, "%f", dHdrScale);
        FileHandle side(sidePath, FileMode::Write);
        // Close is checked as well, since a buffered write may fail only then.
        if (!side.Write(text) || !side.Close()) PostDiagnostic("RGBE exposure file not written: %s", sidePath.c_str());
    }
    PostMessageText("%s3%s", kDivider, kDivider);
}

// A component is divided by the unit, so at scale 1 a value of 256 gives t = 1. Up to there t
// stays linear; above it the curve continues from 1 and flattens toward 2.
void ToneMapHdrPixel(float r, float g, float b, uint16_t out[3]) {
    const double unit = dHdrScale * 256.0;
    auto compress = [&](double c) {
        double t = c / unit;
        if (t > 1.0) t = 2.0 - 1.0 / std::pow(t, dHdrGamma);
        return std::pow(t / dHdrNorm, 0.3);
    };
    const double rp = compress(r);
    const double gp = compress(g);
    const double bp = compress(b);
    // Luma and colour differences are taken from the compressed components, so a grey pixel has
    // differences of about 0 and stays grey when they are boosted.
    const double y = 0.299 * rp + 0.587 * gp + 0.114 * bp;
    // 1.55 raises the colour saturation by 55 %.
    const double cr = 1.55 * (rp - y) / 1.402;
    const double cb = 1.55 * (bp - y) / 1.772;
    const double channels[3] = {y + 1.402 * cr, y - 0.344 * cb - 0.714 * cr, y + 1.772 * cb};
    for (int i = 0; i < 3; ++i) {
        // The boost can push a channel outside 0 to 1, so it is limited before the conversion to
        // an integer.
        const double scaled = Unit(channels[i]) * 65535.0;
        out[i] = static_cast<uint16_t>(std::min(static_cast<int>(scaled), 65535));
    }
}
