// Writes small Radiance RGBE pictures for the tests: flat or run-length encoded pixel data,
// or any hand-made bytes after a header.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace hdrtest {

using Rgbe = std::array<uint8_t, 4>;

inline std::string Header(int width, int height, bool programLine = true) {
    std::string text = programLine ? "#?RADIANCE\n" : "";
    text += "FORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n";
    return text;
}

inline std::vector<uint8_t> Flat(const std::vector<Rgbe>& pixels) {
    std::vector<uint8_t> bytes;
    for (const Rgbe& p : pixels) bytes.insert(bytes.end(), p.begin(), p.end());
    return bytes;
}

// One component of one scanline: runs of three or more equal bytes become runs (at most 127),
// everything else literal blocks of at most 128 bytes, as common writers do.
inline void EncodeComponent(const std::vector<uint8_t>& data, std::vector<uint8_t>& out) {
    std::size_t cur = 0;
    auto runAt = [&](std::size_t at) {
        std::size_t n = 1;
        while (at + n < data.size() && n < 127 && data[at + n] == data[at]) ++n;
        return n;
    };
    while (cur < data.size()) {
        const std::size_t run = runAt(cur);
        if (run >= 3) {
            out.push_back(static_cast<uint8_t>(128 + run));
            out.push_back(data[cur]);
            cur += run;
            continue;
        }
        std::size_t end = cur;
        while (end < data.size() && end - cur < 128 && runAt(end) < 3) ++end;
        out.push_back(static_cast<uint8_t>(end - cur));
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(cur), data.begin() + static_cast<std::ptrdiff_t>(end));
        cur = end;
    }
}

// Run-length encoded scanlines, whatever the width (the reader decides whether to decode them).
inline std::vector<uint8_t> RunLength(int width, int height, const std::vector<Rgbe>& pixels) {
    std::vector<uint8_t> bytes;
    for (int y = 0; y < height; ++y) {
        bytes.insert(bytes.end(), {2, 2, static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width & 0xFF)});
        for (int c = 0; c < 4; ++c) {
            std::vector<uint8_t> component;
            for (int x = 0; x < width; ++x) component.push_back(pixels[static_cast<std::size_t>(y) * width + x][c]);
            EncodeComponent(component, bytes);
        }
    }
    return bytes;
}

inline void WriteFile(const std::string& path, const std::string& header, const std::vector<uint8_t>& body) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
}

inline void WriteText(const std::string& path, const std::string& text) { WriteFile(path, text, {}); }

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace hdrtest
