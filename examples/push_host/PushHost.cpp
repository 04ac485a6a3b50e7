// push_host: the shortest correct use of frame-by-frame creation. It renders a moving
// 360-degree test picture (equirectangular, 5760 x 2880) in memory, pushes every picture into
// the library and gets an .omb container, without ever writing a video file.
//
//   push_host OUT.omb [PICTURES] [--yuv] [--work-dir DIR]
//
// Pictures go in as packed RGB (AddOneFrameImageRGB), with --yuv as planar YUV 4:2:0
// (AddOneFrameImageYUV). The first use of a picture size builds the library's mapping tables,
// which takes minutes; DIR keeps them for the next run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"

namespace {

constexpr int kWidth = 5760;
constexpr int kHeight = 2880;
constexpr int kFrameRate = 30;
constexpr int kFaceTiles = 5;  // faces of 5 x 256 pixels

std::atomic<int> g_lastProgressCode{0};

void OnMessage(const char* text) { std::fputs(text, stderr); }

void OnProgress(int done, int total, int code) {
    std::fprintf(stderr, "progress %d / %d, stage %d\n", done, total, code);
    g_lastProgressCode = code;
}

// One picture at time `frame`: sky above the horizon, ground below, a grid line every 30
// degrees, and a red band that circles the viewer a quarter turn a second. From picture
// `nightFrom` on the sky is dark: a new scene, pushed as a key picture.
void Render(int frame, int nightFrom, std::vector<uint8_t>& rgb) {
    const double band = std::fmod(frame * 90.0 / kFrameRate, 360.0);
    const bool night = frame >= nightFrom;
    for (int y = 0; y < kHeight; ++y) {
        const double lat = 90.0 - (y + 0.5) * 180.0 / kHeight;
        const bool latLine = std::fmod(std::fabs(lat) + 0.25, 30.0) < 0.5;
        const double h = std::fabs(lat) / 90.0;
        uint8_t base[3];
        if (lat >= 0) {
            base[0] = static_cast<uint8_t>(night ? 10 : 90 + 60 * h);
            base[1] = static_cast<uint8_t>(night ? 20 : 150 + 60 * h);
            base[2] = static_cast<uint8_t>(night ? 60 : 255);
        } else {
            base[0] = static_cast<uint8_t>(120 - 60 * h);
            base[1] = static_cast<uint8_t>(90 - 40 * h);
            base[2] = static_cast<uint8_t>(50 - 20 * h);
        }
        uint8_t* row = &rgb[static_cast<size_t>(y) * kWidth * 3];
        for (int x = 0; x < kWidth; ++x) {
            const double lon = (x + 0.5) * 360.0 / kWidth;
            double d = std::fabs(lon - band);
            d = std::min(d, 360.0 - d);
            uint8_t* p = row + 3 * x;
            if (d < 8.0 && std::fabs(lat) < 20.0) {
                p[0] = 230, p[1] = 30, p[2] = 30;
            } else if (latLine || std::fmod(lon + 0.25, 30.0) < 0.5) {
                p[0] = p[1] = p[2] = 240;
            } else {
                p[0] = base[0], p[1] = base[1], p[2] = base[2];
            }
        }
    }
}

// BT.601 limited-range 4:2:0 planes of an RGB picture; chroma from the top-left pixel of each
// 2 x 2 block.
void ToYuv420(const std::vector<uint8_t>& rgb, std::vector<uint8_t>& y, std::vector<uint8_t>& u,
              std::vector<uint8_t>& v) {
    for (int row = 0; row < kHeight; ++row)
        for (int x = 0; x < kWidth; ++x) {
            const uint8_t* p = &rgb[(static_cast<size_t>(row) * kWidth + x) * 3];
            const int r = p[0], g = p[1], b = p[2];
            y[static_cast<size_t>(row) * kWidth + x] = static_cast<uint8_t>(16 + ((66 * r + 129 * g + 25 * b + 128) >> 8));
            if ((row | x) & 1) continue;
            const size_t c = static_cast<size_t>(row / 2) * (kWidth / 2) + x / 2;
            u[c] = static_cast<uint8_t>(128 + ((-38 * r - 74 * g + 112 * b + 128) >> 8));
            v[c] = static_cast<uint8_t>(128 + ((112 * r - 94 * g - 18 * b + 128) >> 8));
        }
}

}  // namespace

int main(int argc, char** argv) {
    std::string output;
    int pictures = 60;
    bool yuv = false;
    const char* workDir = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--yuv") {
            yuv = true;
        } else if (a == "--work-dir" && i + 1 < argc) {
            workDir = argv[++i];
        } else if (output.empty()) {
            output = a;
        } else {
            pictures = std::atoi(argv[i]);
        }
    }
    if (output.empty() || pictures < 1) {
        std::fputs("usage: push_host OUT.omb [PICTURES] [--yuv] [--work-dir DIR]\n", stderr);
        return 64;
    }

    if (!InitConvertOMV(0, &OnMessage, workDir)) return 1;
    // Our pictures are top row first, so the flip bit is set (without it the library takes
    // pictures stored bottom-up).
    const int started = CreateOMV_OneFrame(false, output.c_str(), 2, 1, kFrameRate, omv::kTileEdge * kFaceTiles,
                                           &OnProgress, omv::kOptionFlip);
    if (started != kAccepted) {
        std::fprintf(stderr, "push_host: the library refused the job (code %d)\n", started);
        UnInitConvertOMV();
        return 1;
    }

    std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
    std::vector<uint8_t> y(static_cast<size_t>(kWidth) * kHeight), u(y.size() / 4), v(y.size() / 4);
    bool pushedAll = true;
    for (int frame = 0; frame < pictures; ++frame) {
        Render(frame, pictures / 2, rgb);
        const bool key = frame == pictures / 2;  // the scene change
        int code;
        if (yuv) {
            ToYuv420(rgb, y, u, v);
            bsPtrDataPitch planeY{y.data(), kWidth, static_cast<int32_t>(y.size())};
            bsPtrDataPitch planeU{u.data(), kWidth / 2, static_cast<int32_t>(u.size())};
            bsPtrDataPitch planeV{v.data(), kWidth / 2, static_cast<int32_t>(v.size())};
            code = AddOneFrameImageYUV(&planeY, &planeU, &planeV, key, kPushYuv420p, kWidth, kHeight);
        } else {
            bsPtrDataPitch plane{rgb.data(), kWidth * 3, static_cast<int32_t>(rgb.size())};
            code = AddOneFrameImageRGB(&plane, key, kPushRgb24, kWidth, kHeight);
        }
        // The picture has been copied: the buffers are ours again. A push waits while the
        // library is two pictures behind.
        if (code != kPushQueued) {
            std::fprintf(stderr, "push_host: picture %d refused (code %d)\n", frame, code);
            pushedAll = false;
            break;
        }
    }
    FinishedOMV();  // returns once the container is saved (or the job has failed)

    // The last progress report (6 success, 7 failure) follows the job's end within a second.
    for (int i = 0; i < 30 && g_lastProgressCode != kProgressSucceeded; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool ok = pushedAll && g_lastProgressCode == kProgressSucceeded;
    UnInitConvertOMV();
    std::fprintf(stderr, ok ? "push_host: %s written\n" : "push_host: %s failed\n", output.c_str());
    return ok ? 0 : 1;
}
