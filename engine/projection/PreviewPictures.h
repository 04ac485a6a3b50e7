// Preview pictures at the end of a container: one decoded source frame, saved about a third of
// the way into the video, becomes a 1024 x 512 BGR overview (and, for large sources, a second
// picture of a 2048 x 1024 window at half resolution), appended with descriptors and a closing
// marker.
//
// Preview block, appended at an 8-byte boundary of the container:
//   picture 0 (1024*512*3 bytes, BGR, top row first), picture 1 when the canvas is at least
//   2048 x 1024, descriptor 0 {1024, 512, 0, end of picture 0}, descriptor 1 {1024, 512, 1,
//   end of picture 1} or {3072, 0, 0, 0}, closing marker; all integers uint32 little-endian,
//   end offsets counted from the first byte after the padding.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ConvertOmvFormat.h"

class SourceReader;

inline constexpr int kPreviewWidth = omv::kPreviewWidth;
inline constexpr int kPreviewHeight = omv::kPreviewHeight;
inline constexpr uint32_t kPreviewPictureBytes = omv::kPreviewPictureBytes;
inline constexpr std::array<uint32_t, 4> kPreviewClosingMarker = {
    omv::kPreviewClosingMarker[0], omv::kPreviewClosingMarker[1], omv::kPreviewClosingMarker[2],
    omv::kPreviewClosingMarker[3]};
inline constexpr const char* kSnapshotSuffix = ".imagebk";

// Snapshot file beside the container: its path followed by ".imagebk".
std::string SnapshotPath(const std::string& containerPath);

// After a frame is rendered: the first time 3 * iFramesDone reaches iFramesTotal, when the
// reader holds a decoded picture and has no snapshot yet, writes the snapshot file (three
// sample counts, then the 16-bit Y, U and V planes) and sets bSnapshotTaken. True when written.
bool TakeSnapshot(SourceReader& reader, int32_t iFramesDone, int32_t iFramesTotal, const std::string& containerPath);

// A 16-bit planar 4:2:0 picture.
struct PreviewCanvas {
    int width = 0, height = 0;
    std::vector<uint16_t> Y, U, V;  // Y: width x height; U, V: ceil(width/2) x ceil(height/2)
    int ChromaWidth() const { return (width + 1) / 2; }
    int ChromaHeight() const { return (height + 1) / 2; }
};

// The 2:1 canvas of a source picture of W x H (both eyes) for the reader's layout flags.
// Samples the planes do not hold read as 0.
PreviewCanvas BuildPreviewCanvas(bool isSphere, bool isStereo, bool is180, int W, int H,
                                 const std::vector<uint16_t>& Y, const std::vector<uint16_t>& U,
                                 const std::vector<uint16_t>& V);

// Picture 0 and, for a canvas of at least 2048 x 1024, the window picture 1; each scaled to
// 1024 x 512 BGR ("rScaleHeight = %d" posted per picture). A picture whose scaler cannot be
// made stays black.
std::vector<std::vector<uint8_t>> MakePreviewPictures(const PreviewCanvas& canvas, bool is180);

// Does nothing unless the reader's bSnapshotTaken is set. Otherwise reads the snapshot, appends
// the preview block to the container and deletes the snapshot file (also when the container
// cannot be opened). True when the block was appended.
bool AppendPreview(SourceReader& reader, const std::string& containerPath);
// The same with the snapshot taken from another name (a container assembled under a temporary
// name keeps the snapshot of its target).
bool AppendPreview(SourceReader& reader, const std::string& containerPath, const std::string& snapshot);
