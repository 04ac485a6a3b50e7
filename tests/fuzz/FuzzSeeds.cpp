// Writes the seed inputs of the fuzz harnesses with the project's own writers (containers joined
// and rebuilt by the engine, CDN files by the packager, .omp files by the panorama writer, HDR
// pictures and cue files as the tests make them) and empties the working corpus folders.
// Usage: fuzz_seeds SEED_DIR CORPUS_DIR
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "container/CdnPackager.h"
#include "container/CdnTestData.h"
#include "container/ContainerTestData.h"
#include "container/PanoramaFile.h"
#include "frame/ByteStreams.h"
#include "source/HdrTestWriter.h"

namespace fs = std::filesystem;
using containertest::Bytes;

namespace {

// The harnesses, named as their programs (fuzz_<name>) and seed folders.
const char* const kHarnesses[] = {"ContainerReader", "PanoramaFile", "CdnPackage",  "SubtitleParser",
                                  "HdrReader",       "MappingCache", "PushPicture", "CdnFormat"};

bool Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_seeds: %s\n", what.c_str());
    return false;
}

bool ContainerSeeds(const fs::path& dir, const fs::path& cdnDir, const fs::path& formatDir) {
    const cdntest::Subtitles first = {{10, u"first"}, {120, u"\u4f60\u597d"}};
    const cdntest::Subtitles second = {{50, u"second"}};
    struct Sample {
        const char* name;
        int32_t layout;
        uint32_t audioFrames;
        bool subtitles, preview;
    } samples[] = {{"quad-subtitles", 3, 3, true, false}, {"stereo-sound", 1, 5, false, true}, {"silent", 0, 0, false, false}};
    for (const Sample& s : samples) {
        const fs::path path = dir / (std::string(s.name) + ".omb");
        const cdntest::SampleContainer sample(s.layout, s.audioFrames, s.subtitles ? first : cdntest::Subtitles{},
                                              s.subtitles ? second : cdntest::Subtitles{});
        if (!sample.Write(path.string())) return Fail("cannot write " + path.string());
        if (s.preview) containertest::AppendPreviewBlock(path.string(), 4, 2, true);
        fs::copy_file(path, cdnDir / path.filename(), fs::copy_options::overwrite_existing);
    }
    // Regression: frame numbers near 2^32 at a denominator of 2^31 - 1 put a batch's end beyond
    // 64-bit microseconds, which verify --cdn once converted without saturating.
    {
        containertest::SampleParts parts;
        parts.batches = {{0xFFFFFFF0u, 0xFFFFFFF3u}};
        parts.Build();
        const std::string path = (cdnDir / "end-beyond-64-bits.omb").string();
        parts.WritePartFiles(path);
        ContainerHeader header = parts.Header();
        header.iFrameRateDen = 0x7FFFFFFF;
        const bool joined = JoinContainer(path.c_str(), header, nullptr);
        for (const char* suffix : {kPartDirectory, kPartRecords, kPartTileData, kPartAudioIndex, kPartAudioData})
            fs::remove(PartPath(path, suffix));
        if (!joined) return Fail("cannot write " + path);
    }
    // The CDN files of the first sample, for the player's parser.
    const fs::path container = formatDir / "sample.omb";
    fs::copy_file(dir / "quad-subtitles.omb", container, fs::copy_options::overwrite_existing);
    CdnPackage package;
    if (LoadCdnPackage(container.string(), "zip", package) != 0) return Fail("cannot package the sample");
    AttachCdnMedia(package, nullptr);
    if (!WriteCdnFiles(package, nullptr)) return Fail("cannot write the CDN files");
    fs::remove(container);
    return true;
}

bool PanoramaSeeds(const fs::path& dir) {
    for (const int32_t stereo : {0, 1}) {
        const int32_t N = kPanoramaMinTiles;
        std::vector<Bytes> streams;
        PanoramaPicture picture;
        picture.iStereo = stereo;
        picture.iFaceTiles = N;
        picture.iTileBorder = 2;
        for (int t = 0; t < 6 * N * N; ++t) streams.push_back(Bytes(static_cast<size_t>(1 + t % 5), static_cast<uint8_t>(t)));
        for (const Bytes& s : streams) picture.tiles.emplace_back(s);
        const Bytes exposure(static_cast<size_t>(PanoramaExposureBytes(N)), 7);
        const Bytes black(static_cast<size_t>(PanoramaCornerPoints(N)), 16), white(black.size(), 235);
        picture.exposure = exposure;
        picture.blackLevels = black;
        picture.whiteClips = white;
        const std::string path = (dir / (stereo ? "stereo.omp" : "mono.omp")).string();
        bsFileWrite out(path.c_str());
        if (!WritePanoramaFile(out, picture) || !out.Close()) return Fail("cannot write " + path);
    }
    return true;
}

bool SubtitleSeeds(const fs::path& dir) {
    const std::string cues = "1\r\n00:00:01,000 --> 00:00:02,500\r\nfirst line\r\n\r\n"
                             "2\n00:01:00,250 --> 00:01:03,000\nsecond\n\n3\n10:00:00,000 --> 10:00:00,001\nx\n";
    auto write = [&](const char* name, const Bytes& bytes) { containertest::WriteFile((dir / name).string(), bytes); };
    write("plain.srt", Bytes(cues.begin(), cues.end()));
    Bytes utf8 = {0xEF, 0xBB, 0xBF};
    utf8.insert(utf8.end(), cues.begin(), cues.end());
    write("utf8-signature.srt", utf8);
    Bytes le = {0xFF, 0xFE}, be = {0xFE, 0xFF};
    for (const char c : cues) {
        le.insert(le.end(), {static_cast<uint8_t>(c), 0});
        be.insert(be.end(), {0, static_cast<uint8_t>(c)});
    }
    write("utf16le.srt", le);
    write("utf16be.srt", be);
    // GBK: two Chinese characters (ni hao).
    const std::string gbk = "1\n00:00:00,500 --> 00:00:01,000\n\xC4\xE3\xBA\xC3\n";
    write("gbk.srt", Bytes(gbk.begin(), gbk.end()));
    return true;
}

bool HdrSeeds(const fs::path& dir) {
    const int w = 16, h = 4;
    std::vector<hdrtest::Rgbe> pixels;
    for (int i = 0; i < w * h; ++i)
        pixels.push_back({static_cast<uint8_t>(i * 4), static_cast<uint8_t>(128 + i % 8), 64, static_cast<uint8_t>(120 + i % 16)});
    hdrtest::WriteFile((dir / "flat.hdr").string(), hdrtest::Header(w, h), hdrtest::Flat(pixels));
    hdrtest::WriteFile((dir / "rle.hdr").string(), hdrtest::Header(w, h), hdrtest::RunLength(w, h, pixels));
    hdrtest::WriteFile((dir / "no-program.hdr").string(), hdrtest::Header(2, 2, false),
                       hdrtest::Flat({pixels.begin(), pixels.begin() + 4}));
    return true;
}

// Inputs of the harnesses that read a description rather than a file (see their sources).
bool DescriptionSeeds(const fs::path& mappingDir, const fs::path& pushDir) {
    using containertest::PutU32;
    // Mapping cache: face 0 with one entry block, luma record 0 listing one 7-byte entry at the
    // block's start, checked against a 64 x 32 source.
    Bytes mapping = {0x02, 1, 0, 0, 0, 0, 0, 1, 0};
    PutU32(mapping, 0);
    for (uint32_t w : {1u, 0u, 0u}) PutU32(mapping, w);
    mapping.push_back(1);
    PutU32(mapping, 5);
    mapping.insert(mapping.end(), {0x01, 0});
    mapping.insert(mapping.end(), {31, 0, 15, 0});
    containertest::WriteFile((mappingDir / "one-entry").string(), mapping);
    containertest::WriteFile((mappingDir / "empty").string(), Bytes(8, 0));

    // Pushed pictures: format code, width, height, plane count, then per plane a pitch change
    // and a size, then the pixel bytes.
    auto push = [&](const char* name, uint8_t code, uint16_t w, uint16_t h, std::vector<uint32_t> sizes) {
        Bytes b = {code, static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(h),
                   static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(sizes.size())};
        for (uint32_t s : sizes) {
            b.insert(b.end(), {0, 0});
            PutU32(b, s);
        }
        for (int i = 0; i < 64; ++i) b.push_back(static_cast<uint8_t>(i * 5));
        containertest::WriteFile((pushDir / name).string(), b);
    };
    push("yuv420p", 1, 16, 8, {128, 32, 32});
    push("yuv444p10", 6, 8, 4, {64, 64, 64});
    push("rgb24-odd", 10, 7, 3, {63});
    push("bgra", 13, 4, 4, {64});
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fuzz_seeds SEED_DIR CORPUS_DIR\n");
        return 64;
    }
    const fs::path seeds = argv[1], corpus = argv[2];
    std::error_code ec;
    fs::remove_all(seeds, ec);
    fs::remove_all(corpus, ec);
    for (const char* name : kHarnesses) {
        fs::create_directories(seeds / name);
        fs::create_directories(corpus / name);
    }
    const bool ok = ContainerSeeds(seeds / "ContainerReader", seeds / "CdnPackage", seeds / "CdnFormat") &&
                    PanoramaSeeds(seeds / "PanoramaFile") && SubtitleSeeds(seeds / "SubtitleParser") &&
                    HdrSeeds(seeds / "HdrReader") && DescriptionSeeds(seeds / "MappingCache", seeds / "PushPicture");
    return ok ? 0 : 1;
}
