/*
 * Checks the reading of Radiance RGBE pictures, from header and scanlines through exposure
 * analysis and tone mapping to the planes a SourceReader hands out. The tests write small files,
 * often damaged on purpose, into a folder of their own and read them either through the single
 * functions or through OpenSource and NextPicture. Exposure results live in the globals dHdrScale,
 * dHdrGamma and dHdrNorm, and error texts go to a process-wide sink, so the HdrTest fixture resets
 * both before a test. Failures are recognised by the text in that sink, while stderr has to stay
 * empty where it is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <utility>

#include "HdrTestWriter.h"
#include "frame/Diagnostics.h"
#include "frame/EngineGlobals.h"
#include "frame/Messages.h"
#include "source/HdrReader.h"
#include "source/SourceReader.h"
#include "support/TestSupport.h"

using hdrtest::Rgbe;

namespace {

// Ignores its text: the tests read the messages from the queue with TakeQueuedMessages, and this
// merely provides a handler that is not null.
void RecordMessage(const char*) {}

// The reader's error texts, taken from the diagnostic sink.
std::mutex g_diagnosticsMutex;
// Diagnostics gathered since the last TakeDiagnostics, each ended by a line feed. Access it with
// the mutex held.
std::string g_diagnostics;
void RecordDiagnostic(const char* text) {
    std::lock_guard<std::mutex> guard(g_diagnosticsMutex);
    g_diagnostics += text;
    g_diagnostics += '\n';
}
// Returns the gathered text and empties the store in one locked step, so each check sees just what
// was reported since the one before.
std::string TakeDiagnostics() {
    std::lock_guard<std::mutex> guard(g_diagnosticsMutex);
    return std::exchange(g_diagnostics, std::string());
}

// Every test starts from the initial tone-mapping parameters, an empty message queue and no
// diagnostics.
class HdrTest : public ::testing::Test {
protected:
    // The parameters are globals that exposure analysis overwrites, so without this reset a result
    // would depend on which test ran earlier in the process. The queue and the sink are emptied
    // for the same reason.
    void SetUp() override {
        dHdrScale = 1.0;
        dHdrGamma = 0.36;
        dHdrNorm = 1.5;
        g_pfnMessage = RecordMessage;
        TakeQueuedMessages();
        SetDiagnosticSink(RecordDiagnostic);
        TakeDiagnostics();
    }
    // The sink is taken away again so that later code in the process does not report into this
    // file's store.
    void TearDown() override {
        g_pfnMessage = nullptr;
        TakeQueuedMessages();
        SetDiagnosticSink(nullptr);
    }

    // One folder per test: the tests may run side by side in separate processes.
    testsupport::ScratchDir dir{std::string("hdr_") + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

std::vector<Rgbe> Uniform(int width, int height, Rgbe pixel) {
    return std::vector<Rgbe>(static_cast<std::size_t>(width) * height, pixel);
}

// The expected luminance of a pixel: decoded to floats, then weighted 0.299, 0.587 and 0.114. It
// shares RgbeToFloat with the reader's interface, and PixelValueFollowsTheExponentByte checks that
// function separately.
float Luminance(Rgbe pixel) {
    float r, g, b;
    RgbeToFloat(pixel.data(), &r, &g, &b);
    return static_cast<float>(0.299 * r + 0.587 * g + 0.114 * b);
}

// Reads the whole file as luminance; -1 when the header or the pixels fail.
int ReadLuminance(const std::string& path, std::vector<float>& out, int* w = nullptr, int* h = nullptr) {
    FileHandle file(path, FileMode::Read);
    if (!file.IsOpen()) return -1;
    int width = 0, height = 0;
    // The header comes first on the same handle: it gives the size for the buffer and leaves the
    // file at the first pixel, where ReadHdrLuminance goes on.
    int result = ReadHdrHeader(file, &width, &height, nullptr);
    if (result == 0) {
        out.assign(static_cast<std::size_t>(width) * height, 0.0f);
        result = ReadHdrLuminance(file, out.data(), width, height);
    }
    if (w) *w = width;
    if (h) *h = height;
    return result;
}

// A pixel whose luminance lies in bin 2049 (0.299*128 + 0.587*128 + 0.114*129 = 128.114, times 16).
constexpr Rgbe kLevel2049 = {128, 128, 129, 132};

}  // namespace

// The fourth byte scales the other three by a power of two, with 128 as the neutral value: 130
// multiplies by 4, so 10 becomes 40, and 126 divides by 4, so 10 becomes 2.5.
TEST_F(HdrTest, PixelValueFollowsTheExponentByte) {
    struct Case { Rgbe pixel; float r, g, b; };
    const Case cases[] = {
        {{10, 20, 30, 128}, 10, 20, 30},
        {{10, 20, 30, 130}, 40, 80, 120},
        {{10, 20, 30, 126}, 2.5f, 5, 7.5f},
        {{10, 20, 30, 0}, 10, 20, 30},  // shift 128 modulo 32 is 0
    };
    for (const Case& c : cases) {
        float r, g, b;
        RgbeToFloat(c.pixel.data(), &r, &g, &b);
        EXPECT_FLOAT_EQ(r, c.r);
        EXPECT_FLOAT_EQ(g, c.g);
        EXPECT_FLOAT_EQ(b, c.b);
    }
}

// The program line is optional and unknown lines such as SOFTWARE are passed over, but the format
// line, the blank line after it and the "-Y height +X width" order are required. The size is
// checked against both a limit and the length of the file.
TEST_F(HdrTest, HeaderVariants) {
    struct Case { const char* name; std::string header; bool ok; const char* error; };
    // 24 bytes of pixels, enough for the 3 x 2 headers but far too few for the 1000 x 1000 one.
    const std::vector<uint8_t> pixels = hdrtest::Flat(Uniform(3, 2, {1, 2, 3, 128}));
    const Case cases[] = {
        {"program line", hdrtest::Header(3, 2), true, ""},
        {"no program line", hdrtest::Header(3, 2, false), true, ""},
        {"gamma and exposure", "#?RGBE\nGAMMA=2.2\nEXPOSURE=0.5\nSOFTWARE=x\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 3\n", true, ""},
        {"other orientation", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n+Y 2 +X 3\n", false, "missing image size specifier"},
        {"no format", "#?RADIANCE\n\n-Y 2 +X 3\n", false, "no FORMAT specifier found"},
        {"xyze", "#?RADIANCE\nFORMAT=32-bit_rle_xyze\n\n-Y 2 +X 3\n", false, ""},
        {"no blank line", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n-Y 2 +X 3\n", false,
         "missing blank line after FORMAT specifier"},
        {"negative size", hdrtest::Header(3, -2), false, "image size out of range"},
        {"absurd size", hdrtest::Header(100000, 100000), false, "image size out of range"},
        {"size beyond file", hdrtest::Header(1000, 1000), false, "image size exceeds the file"},
        {"empty", "", false, "RGBE read error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("header.hdr");
        hdrtest::WriteFile(path, c.header, pixels);
        FileHandle file(path, FileMode::Read);
        ASSERT_TRUE(file.IsOpen());
        // Neither start value is a possible size, so the checks for 3 and 2 prove that the header
        // set them.
        int width = -1, height = -1;
        HdrHeaderInfo info;
        testing::internal::CaptureStderr();
        const int result = ReadHdrHeader(file, &width, &height, &info);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the host's console stays clean
        const std::string err = TakeDiagnostics();
        EXPECT_EQ(result, c.ok ? 0 : -1);
        // An empty expected text is found in any string. That leaves the xyze case with the result
        // alone, and it is why successful cases get the stricter comparison below.
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
        if (c.ok) {
            EXPECT_EQ(err, "");
        }
        if (c.ok) {
            EXPECT_EQ(width, 3);
            EXPECT_EQ(height, 2);
        }
    }
}

// The program type ends at the first blank, so "RGBE extra" is stored as "RGBE". The equality on
// `valid` also demands that no further flag is set.
TEST_F(HdrTest, HeaderInformationIsParsed) {
    const std::string path = dir.File("info.hdr");
    hdrtest::WriteFile(path, "#?RGBE extra\nGAMMA=2.2\nEXPOSURE=0.5\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 1\n", {1, 1, 1, 128});
    FileHandle file(path, FileMode::Read);
    ASSERT_TRUE(file.IsOpen());
    int width = 0, height = 0;
    HdrHeaderInfo info;
    EXPECT_EQ(ReadHdrHeader(file, &width, &height, &info), 0);
    EXPECT_EQ(info.valid, kHdrValidProgramType | kHdrValidGamma | kHdrValidExposure);
    EXPECT_STREQ(info.programtype, "RGBE");
    EXPECT_FLOAT_EQ(info.gamma, 2.2f);
    EXPECT_FLOAT_EQ(info.exposure, 0.5f);
}

TEST_F(HdrTest, RunLengthAndFlatDataReadAlike) {
    // Random bytes force literal blocks of 128 bytes; the constant rows force runs.
    const int width = 300, height = 4;
    // A fixed seed gives the same bytes on each run. Rows 0 and 1 are random, rows 2 and 3
    // constant, and the random exponents stay between 120 and 135.
    std::mt19937 random(7);
    std::vector<Rgbe> pixels(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const bool constant = i / width >= 2;
        pixels[i] = constant ? Rgbe{50, 60, 70, 129}
                             : Rgbe{static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                                    static_cast<uint8_t>(random()), static_cast<uint8_t>(120 + random() % 16)};
    }
    hdrtest::WriteFile(dir.File("flat.hdr"), hdrtest::Header(width, height), hdrtest::Flat(pixels));
    hdrtest::WriteFile(dir.File("rle.hdr"), hdrtest::Header(width, height), hdrtest::RunLength(width, height, pixels));
    std::vector<float> flat, rle;
    ASSERT_EQ(ReadLuminance(dir.File("flat.hdr"), flat), 0);
    ASSERT_EQ(ReadLuminance(dir.File("rle.hdr"), rle), 0);
    ASSERT_EQ(flat.size(), pixels.size());
    EXPECT_EQ(flat, rle);
    // A step of 97 in rows of 300 lands on a different column each time, so the sample is not
    // confined to one part of the row.
    for (std::size_t i = 0; i < pixels.size(); i += 97) EXPECT_FLOAT_EQ(flat[i], Luminance(pixels[i]));
}

// Below a width of 8 the run-length form does not apply, so the bytes after the header are taken
// four at a time. The second half of the test reads the same picture stored flat and gets its real
// values.
TEST_F(HdrTest, NarrowPictureIsReadAsPlainPixels) {
    // Run-length markers in a 7-pixel-wide picture are taken as pixels.
    std::vector<Rgbe> pixels;
    for (int i = 0; i < 21; ++i) pixels.push_back({static_cast<uint8_t>(10 + i % 7), static_cast<uint8_t>(20 + i % 7),
                          static_cast<uint8_t>(30 + i % 7), 128});
    const std::string path = dir.File("narrow.hdr");
    hdrtest::WriteFile(path, hdrtest::Header(7, 3), hdrtest::RunLength(7, 3, pixels));
    std::vector<float> lum;
    ASSERT_EQ(ReadLuminance(path, lum), 0);
    ASSERT_EQ(lum.size(), 21u);
    EXPECT_FLOAT_EQ(lum[0], Luminance({2, 2, 0, 7}));     // the scanline marker
    EXPECT_FLOAT_EQ(lum[1], Luminance({7, 10, 11, 12}));  // literal count and the first red bytes

    hdrtest::WriteFile(path, hdrtest::Header(7, 3), hdrtest::Flat(pixels));
    ASSERT_EQ(ReadLuminance(path, lum), 0);
    for (std::size_t i = 0; i < pixels.size(); ++i) EXPECT_FLOAT_EQ(lum[i], Luminance(pixels[i]));
}

TEST_F(HdrTest, BadScanlinesAreRefused) {
    // One 8-pixel scanline; each case replaces what follows the header.
    const std::vector<uint8_t> goodComponent = {136, 5};  // a run of 8
    // Builds a scanline from its four-byte marker, the given bytes for the first component and
    // valid runs for the other three, so that the fault lies where the case puts it.
    auto line = [&](std::vector<uint8_t> marker, std::vector<uint8_t> r) {
        std::vector<uint8_t> bytes = std::move(marker);
        bytes.insert(bytes.end(), r.begin(), r.end());
        for (int c = 0; c < 3; ++c) bytes.insert(bytes.end(), goodComponent.begin(), goodComponent.end());
        return bytes;
    };
    std::vector<uint8_t> padding(64, 0);  // keeps the file above its smallest possible size
    struct Case { const char* name; std::vector<uint8_t> body; const char* error; };
    // A count above 128 is a run of count - 128 equal bytes; one up to 128 announces that many
    // literal bytes. So 128 + 9 overruns a line of 8, and runs of 4 and 5 overrun it together.
    // Bytes three and four of the marker hold the width, here 9 instead of 8.
    std::vector<Case> cases = {
        {"count 0", line({2, 2, 0, 8}, {0, 1}), "bad scanline data"},
        {"literal of 128 past the line end", line({2, 2, 0, 8}, {128, 1, 2, 3}), "bad scanline data"},
        {"run past the line end", line({2, 2, 0, 8}, {128 + 9, 1}), "bad scanline data"},
        {"second run past the line end", line({2, 2, 0, 8}, {128 + 4, 1, 128 + 5, 1}), "bad scanline data"},
        {"wrong scanline width", line({2, 2, 0, 9}, {136, 1}), "wrong scanline width"},
        {"truncated", {2, 2, 0, 8, 136, 5, 136, 5, 136, 5, 5, 5}, "RGBE read error"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("bad.hdr");
        std::vector<uint8_t> body = c.body;
        // The truncated case must end inside its last component, where 5 literal bytes are
        // announced and one follows. Padding would supply the rest and hide the error.
        if (std::string(c.name) != "truncated") body.insert(body.end(), padding.begin(), padding.end());
        hdrtest::WriteFile(path, hdrtest::Header(8, 1), body);
        std::vector<float> lum;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ReadLuminance(path, lum), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const std::string err = TakeDiagnostics();
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
}

// Just the last three bytes are cut, so the header and the earlier scanlines read well and the
// failure comes at the very end. By then the reader has done nearly all its work, and it still
// must not be left marked as an HDR source or holding pixels.
TEST_F(HdrTest, TruncatedLastScanlineFailsTheOpen) {
    const int width = 40, height = 6;
    auto body = hdrtest::RunLength(width, height, Uniform(width, height, {200, 100, 50, 130}));
    body.resize(body.size() - 3);
    const std::string path = dir.File("short.hdr");
    hdrtest::WriteFile(path, hdrtest::Header(width, height), body);
    SourceReader reader;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(reader.OpenSource(path.c_str()));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(reader.bHdrSource);
    EXPECT_TRUE(reader.vHdrPixels.empty());
    reader.CloseSource();
}

TEST_F(HdrTest, ExposureFromTheCentralBand) {
    // Rows outside the central two thirds are far brighter and must not count.
    const int width = 10, height = 12;
    std::vector<Rgbe> pixels = Uniform(width, height, kLevel2049);
    for (int x = 0; x < width; ++x) {
        // The first and last of the 12 rows are made very bright. The band is the middle 8 rows,
        // so the result must equal that of a uniform picture of level 2049.
        pixels[static_cast<std::size_t>(x)] = {255, 255, 255, 140};
        pixels[static_cast<std::size_t>((height - 1) * width + x)] = {255, 255, 255, 140};
    }
    const std::string path = dir.File("level.hdr");
    hdrtest::WriteFile(path, hdrtest::Header(width, height), hdrtest::RunLength(width, height, pixels));
    ASSERT_TRUE(AnalyseHdrExposure(path));
    EXPECT_DOUBLE_EQ(dHdrScale, 2.0);
    EXPECT_NEAR(dHdrGamma, 0.5, 1e-12);
    EXPECT_NEAR(dHdrNorm, 1.5, 1e-12);
}

// The three parameters are set together or not at all: a picture without a usable level, or
// without any pixels, returns false and changes none of them.
TEST_F(HdrTest, LowLevelsAndEmptyPictures) {
    // Level 256 (x = 1): scale 1, gamma limited to 1, norm 1. A black picture finds no level
    // and leaves the parameters as they were.
    std::vector<float> lum(60, 256.5f);
    ASSERT_TRUE(AnalyseHdrLevels(lum.data(), 6, 10));
    EXPECT_DOUBLE_EQ(dHdrScale, 1.0);
    EXPECT_DOUBLE_EQ(dHdrGamma, 1.0);
    EXPECT_DOUBLE_EQ(dHdrNorm, 1.0);

    // Values that differ from both the defaults and the results above, so an unwanted write or
    // reset would show.
    dHdrScale = 3.0, dHdrGamma = 0.25, dHdrNorm = 1.25;
    std::fill(lum.begin(), lum.end(), 0.0f);
    EXPECT_FALSE(AnalyseHdrLevels(lum.data(), 6, 10));
    EXPECT_FALSE(AnalyseHdrLevels(lum.data(), 0, 0));
    EXPECT_EQ(dHdrScale, 3.0);
    EXPECT_EQ(dHdrGamma, 0.25);
    EXPECT_EQ(dHdrNorm, 1.25);

    // Below x = 1 the gamma is not a number and becomes 1.
    std::fill(lum.begin(), lum.end(), 100.5f);
    ASSERT_TRUE(AnalyseHdrLevels(lum.data(), 6, 10));
    EXPECT_DOUBLE_EQ(dHdrGamma, 1.0);
    EXPECT_DOUBLE_EQ(dHdrNorm, 1.0);
}

// A side file next to the picture overrides the analysed scale. Its text counts when it is a
// positive number with a full stop, nothing but line ends after it, and a length below 128 bytes.
// Otherwise the analysed scale of 2 is kept and written to the file with six decimals, replacing
// what was there; an accepted file keeps its text byte for byte.
TEST_F(HdrTest, SideFile) {
    const std::string picture = dir.File("pano.hdr");
    const std::string side = picture + ".txt";
    hdrtest::WriteFile(picture, hdrtest::Header(10, 12), hdrtest::Flat(Uniform(10, 12, kLevel2049)));
    struct Case { const char* name; const char* content; double scale; const char* after; };
    const std::string longText = "1.5" + std::string(125, '\n');  // 128 bytes
    const Case cases[] = {
        {"valid", "1.5", 1.5, "1.5"},
        {"valid with line end", "0.75\r\n", 0.75, "0.75\r\n"},
        {"no full stop", "2", 2.0, "2.000000"},
        {"comma", "1,5", 2.0, "2.000000"},
        {"trailing letter", "1.5x", 2.0, "2.000000"},
        {"zero", "0.0", 2.0, "2.000000"},
        {"128 bytes", longText.c_str(), 2.0, "2.000000"},
        {"missing", nullptr, 2.0, "2.000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the last case would find the file left by the one before it.
        std::remove(side.c_str());
        if (c.content != nullptr) hdrtest::WriteText(side, c.content);
        // Analysis runs before the side file is applied, as the file may replace the scale but
        // needs an analysed one to fall back on. Repeating it also brings the scale back to 2
        // after the cases that changed it.
        ASSERT_TRUE(AnalyseHdrExposure(picture));
        ApplyHdrSideFile(picture);
        EXPECT_DOUBLE_EQ(dHdrScale, c.scale);
        EXPECT_EQ(hdrtest::ReadText(side), c.after);
        EXPECT_NEAR(dHdrGamma, 0.5, 1e-12);  // only the scale comes from the file
    }
}

// A directory stands where the side file belongs, so reading and writing both fail. The scale
// already set stays in force and the failure is reported as a diagnostic, not as an error of the
// call, which returns nothing.
TEST_F(HdrTest, SideFileThatCannotBeWrittenIsADiagnostic) {
    const std::string picture = dir.File("locked.hdr");
    std::filesystem::create_directories(picture + ".txt");  // neither readable nor writable as a file
    dHdrScale = 2.5;
    testing::internal::CaptureStderr();
    ApplyHdrSideFile(picture);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_DOUBLE_EQ(dHdrScale, 2.5);
    EXPECT_EQ(TakeDiagnostics(), "RGBE exposure file not written: " + picture + ".txt\n");
}

TEST_F(HdrTest, SideFileMessages) {
    const std::string picture = dir.File("msg.hdr");
    hdrtest::WriteText(picture + ".txt", "1.25");
    // Empties the queue just before the call, so the exact comparison below sees the messages of
    // ApplyHdrSideFile alone.
    TakeQueuedMessages();
    ApplyHdrSideFile(picture);
    const std::string hyphens(48, '-');
    const std::vector<std::string> expected = {
        hyphens + "1" + hyphens + "\n", "cFileNameBuf = 1.25\n", "End\n",
        hyphens + "2" + hyphens + "\n", hyphens + "3" + hyphens + "\n",
    };
    // Order and count matter here as well as the texts: the content of the side file appears
    // between the first two numbered separators.
    EXPECT_EQ(TakeQueuedMessages(), expected);
}

TEST_F(HdrTest, ToneMap) {
    dHdrScale = 2.0, dHdrGamma = 0.5, dHdrNorm = 1.5;
    // t = 1 on every channel gives the grey (1 / norm)^0.3.
    uint16_t out[3];
    ToneMapHdrPixel(512.0f, 512.0f, 512.0f, out);
    // About 58029, from 0.8855 * 65535. The tolerance of 1 leaves room for rounding in the
    // conversion to 16 bits.
    const int grey = static_cast<int>(std::pow(1.0 / 1.5, 0.3) * 65535.0);
    for (uint16_t v : out) EXPECT_NEAR(v, grey, 1);

    // Black stays black; huge values saturate at 65535.
    ToneMapHdrPixel(0, 0, 0, out);
    EXPECT_EQ(out[0] + out[1] + out[2], 0);
    // The value is far outside the 16-bit range, so it has to be limited before the conversion to
    // an integer.
    ToneMapHdrPixel(1e30f, 1e30f, 1e30f, out);
    for (uint16_t v : out) EXPECT_EQ(v, 65535);

    // A saturated red keeps its hue: red above green and blue.
    ToneMapHdrPixel(400.0f, 50.0f, 50.0f, out);
    EXPECT_GT(out[0], out[1]);
    EXPECT_GT(out[0], out[2]);
}

// Follows one picture from opening to closing. The upper-case extension must be recognised, and
// opening alone already decodes the pixels, sets the high-depth globals and writes a side file
// when none exists.
TEST_F(HdrTest, OpenAsSource) {
    const std::string path = dir.File("Pano.HDR");
    hdrtest::WriteFile(path, hdrtest::Header(7, 5), hdrtest::Flat(Uniform(7, 5, {128, 128, 128, 130})));
    SourceReader reader;
    // Cleared first, so the check after opening shows that OpenSource itself turned it on.
    g_bHighDepthSource = false;
    ASSERT_TRUE(reader.OpenSource(path.c_str()));
    EXPECT_TRUE(reader.bHdrSource);
    EXPECT_EQ(reader.iPixelFormat, AV_PIX_FMT_RGB48LE);
    EXPECT_TRUE(g_bHighDepthSource);
    EXPECT_EQ(g_iLevelSpanMin, 8);
    EXPECT_EQ(reader.iSourceWidth, 7);
    EXPECT_EQ(reader.iSourceHeight, 5);
    // Three values per pixel: 7 * 5 * 3 = 105.
    EXPECT_EQ(reader.vHdrPixels.size(), 7u * 5 * 3);
    EXPECT_STREQ(reader.m_path, path.c_str());
    EXPECT_EQ(hdrtest::ReadText(path + ".txt"), "1.000000");

    // The same picture comes from every call; odd sizes keep whole chroma samples only.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(reader.NextPicture());
        EXPECT_EQ(reader.iPictureWidth, 7);
        EXPECT_EQ(reader.iPictureHeight, 5);
        EXPECT_EQ(reader.vPlaneY.size(), 35u);
        // Halves are rounded down: 7 / 2 = 3 by 5 / 2 = 2 gives 6 chroma samples, and the odd last
        // column and row have none of their own.
        EXPECT_EQ(reader.vPlaneU.size(), 6u);
        EXPECT_EQ(reader.vPlaneV.size(), 6u);
    }
    // A grey picture has neutral chroma and one luma level.
    for (uint16_t v : reader.vPlaneU) EXPECT_NEAR(v, 32768, 512);
    for (uint16_t v : reader.vPlaneY) EXPECT_EQ(v, reader.vPlaneY[0]);

    // The switch works on an open reader: the next picture has full-size chroma, 35 samples
    // instead of 6. Closing clears it again.
    reader.bOutput444 = true;
    ASSERT_TRUE(reader.NextPicture());
    EXPECT_EQ(reader.vPlaneU.size(), 35u);

    reader.CloseSource();
    EXPECT_FALSE(reader.bHdrSource);
    EXPECT_FALSE(reader.bOutput444);
    EXPECT_TRUE(reader.vHdrPixels.empty());
}

// OpenSource has to refuse each file, name the cause in the diagnostics and leave a reader that
// gives no picture but can still be closed. The .rgbe extension leads to the same reader as .hdr.
TEST_F(HdrTest, BadPicturesFailTheOpen) {
    struct Case { const char* name; std::string header; std::vector<uint8_t> body; };
    const Case cases[] = {
        {"empty", "", {}},
        {"garbage", "\x01\x02garbage\n", std::vector<uint8_t>(500, 0xAB)},
        {"bad header", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n+Y 4 +X 4\n", std::vector<uint8_t>(64, 1)},
        {"absurd size", hdrtest::Header(1 << 20, 1 << 20), std::vector<uint8_t>(64, 1)},
        {"bad run", hdrtest::Header(8, 2), {2, 2, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("bad.rgbe");
        hdrtest::WriteFile(path, c.header, c.body);
        SourceReader reader;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(reader.OpenSource(path.c_str()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_NE(TakeDiagnostics().find("RGBE "), std::string::npos);  // the cause is still told
        EXPECT_FALSE(reader.NextPicture());
        reader.CloseSource();
    }
    SourceReader reader;
    EXPECT_FALSE(reader.OpenSource(dir.File("missing.hdr").c_str()));
}

// Alters one to four bytes anywhere in the header or the body for 200 rounds. A damaged file may
// still open, for instance when just a colour value changed, but then it must also deliver a
// picture.
TEST_F(HdrTest, RandomDamageNeverCrashes) {
    const int width = 40, height = 6;
    std::vector<Rgbe> pixels;
    // Red changes from pixel to pixel while the other components are constant, so the body holds
    // literal blocks as well as runs for the damage to hit.
    for (int i = 0; i < width * height; ++i) pixels.push_back({static_cast<uint8_t>(i), 90, 90, 129});
    const std::string header = hdrtest::Header(width, height);
    const std::vector<uint8_t> body = hdrtest::RunLength(width, height, pixels);
    std::mt19937 random(11);
    const std::string path = dir.File("damaged.hdr");
    int opened = 0;
    for (int round = 0; round < 200; ++round) {
        std::string h = header;
        std::vector<uint8_t> b = body;
        const int damage = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < damage; ++i) {
            // Header and body count as one range: positions below h.size() fall in the header, the
            // rest in the body.
            const std::size_t at = random() % (h.size() + b.size());
            const auto value = static_cast<uint8_t>(random());
            if (at < h.size())
                h[at] = static_cast<char>(value);
            else
                b[at - h.size()] = value;
        }
        // About one round in four also loses its end. The new length is below the old one and may
        // be 0.
        if (random() % 4 == 0) b.resize(random() % b.size());
        hdrtest::WriteFile(path, h, b);
        SourceReader reader;
        testing::internal::CaptureStderr();
        if (reader.OpenSource(path.c_str())) {
            ++opened;
            EXPECT_TRUE(reader.NextPicture());
            // The size comes from the reader, not from `width` and `height`, because damage in the
            // header may have changed it.
            EXPECT_EQ(reader.vPlaneY.size(), static_cast<std::size_t>(reader.iHdrWidth) * reader.iHdrHeight);
        }
        testing::internal::GetCapturedStderr();
        reader.CloseSource();
    }
    // Both outcomes must occur, or the rounds would have tested just one of the two paths.
    EXPECT_GT(opened, 0);
    EXPECT_LT(opened, 200);
}

// Sizes down to a single pixel, with odd and even sides and widths on both sides of 8. A row mixed
// up with its neighbour would break the uniform rows or their rising order. The greys run from 20
// in the first row to 170 in the sixth.
TEST_F(HdrTest, TinyPicturesKeepTheirLayout) {
    // Rows of distinct grey levels; every row uniform across.
    struct Size { int w, h; };
    for (const Size size : {Size{1, 1}, Size{1, 6}, Size{2, 3}, Size{3, 3}, Size{6, 1}, Size{9, 2}, Size{16, 5}}) {
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
        std::vector<Rgbe> pixels;
        for (int y = 0; y < size.h; ++y)
            for (int x = 0; x < size.w; ++x) pixels.push_back({static_cast<uint8_t>(20 + 30 * y), 
                                                               static_cast<uint8_t>(20 + 30 * y),
                                                               static_cast<uint8_t>(20 + 30 * y), 128});
        const std::string path = dir.File("tiny.hdr");
        hdrtest::WriteFile(path, hdrtest::Header(size.w, size.h), hdrtest::Flat(pixels));
        std::remove((path + ".txt").c_str());
        // Fixes the scale at 1.0 through the side file, so that it does not depend on the analysis
        // of so few pixels.
        hdrtest::WriteText(path + ".txt", "1.0");
        SourceReader reader;
        ASSERT_TRUE(reader.OpenSource(path.c_str()));
        ASSERT_TRUE(reader.NextPicture());
        // A side of 1 halves to 0, so 1x1, 1x6 and 6x1 have empty chroma planes; 9x2 has 4 * 1
        // samples.
        const std::size_t chroma = static_cast<std::size_t>(size.w / 2) * (size.h / 2);
        ASSERT_EQ(reader.vPlaneY.size(), static_cast<std::size_t>(size.w) * size.h);
        EXPECT_EQ(reader.vPlaneU.size(), chroma);
        EXPECT_EQ(reader.vPlaneV.size(), chroma);
        // A copy, since the next call to NextPicture fills the reader's plane anew.
        const std::vector<uint16_t> upright = reader.vPlaneY;
        for (int y = 0; y < size.h; ++y) {
            for (int x = 0; x < size.w; ++x) EXPECT_EQ(upright[y * size.w + x], upright[y * size.w]);
            if (y > 0) {
                EXPECT_GT(upright[y * size.w], upright[(y - 1) * size.w]);
            }
        }
        // Takes effect on the next picture without reopening: row y then holds what row h - 1 - y
        // held. Comparing the first column is enough, as the rows were shown to be uniform.
        reader.bFlipSource = true;
        ASSERT_TRUE(reader.NextPicture());
        for (int y = 0; y < size.h; ++y) EXPECT_EQ(reader.vPlaneY[y * size.w], upright[(size.h - 1 - y) * size.w]);
        reader.CloseSource();
    }
}
