// Pictures a host pushes frame by frame: the checks of the push exports (format code, size,
// planes that cover the picture), then, for a picture they let through, the reader's copy and
// conversion of exactly the bytes the host handed over.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "ConvertOmvLib.h"
#include "FuzzSupport.h"
#include "source/SourceReader.h"

namespace {

// Largest plane the harness hands over; bigger sizes in the input are cut to it.
constexpr uint32_t kMaxPlaneBytes = 256u << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InputCursor in(data, size);
    const int code = static_cast<int8_t>(in.U8());
    const int width = static_cast<int16_t>(in.U16());
    const int height = static_cast<int16_t>(in.U16());
    const int planeCount = in.U8() % 5;

    // The planes as a host passes them: each buffer exactly as long as its stated size, the
    // pitch near one row of the picture.
    const AVPixelFormat format = PixelFormatForCode(code);
    std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(planeCount));
    std::vector<bsPtrDataPitch> planes(static_cast<size_t>(planeCount));
    for (int p = 0; p < planeCount; ++p) {
        const int row = format == AV_PIX_FMT_NONE || width <= 0 ? 0 : av_image_get_linesize(format, width, p);
        const int32_t pitch = (row > 0 ? row : 0) + static_cast<int16_t>(in.U16());
        const uint32_t stated = in.U32() % (kMaxPlaneBytes + 1);
        // The pixels: the rest of the input, repeated.
        buffers[p].resize(stated);
        for (uint32_t at = 0; at < stated && in.Left() > 0; at += static_cast<uint32_t>(in.Left()))
            std::memcpy(buffers[p].data() + at, in.Rest(), std::min<size_t>(in.Left(), stated - at));
        planes[p] = {buffers[p].data(), pitch, static_cast<int32_t>(stated)};
    }

    // The export's checks, in its order.
    if (format == AV_PIX_FMT_NONE) return 0;
    if (width <= 0 || height <= 0 || av_image_check_size(width, height, 0, nullptr) < 0) return 0;
    if (!PushedPlanesCover(format, width, height, planes.data(), planes.size())) return 0;

    // The export queues copies of the planes the format uses; the reader converts them.
    PushedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.iFormatCode = code;
    const size_t used = static_cast<size_t>(av_pix_fmt_count_planes(format));
    frame.planeData.resize(planes.size());
    for (size_t p = 0; p < planes.size(); ++p) {
        if (p < used) {
            frame.planeData[p].assign(planes[p].data, planes[p].data + planes[p].size);
            frame.planes.push_back({frame.planeData[p].data(), planes[p].pitch, planes[p].size});
        } else {
            frame.planes.push_back({nullptr, 0, 0});
        }
    }
    SourceReader reader;
    reader.bPushMode = true;
    reader.vFrameQueue.push_back(std::move(frame));
    reader.NextPicture();
    return 0;
}
