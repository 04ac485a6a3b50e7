// Panorama pictures to .omp still containers: the export's checks and the job thread that
// converts the pictures one after the other. Every picture is rendered like a video frame,
// with its chroma at full resolution, and each tile is encoded once as a 4:4:4 picture.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "ConvertOmvFormat.h"
#include "ConvertOmvLib.h"
#include "container/ContainerFormat.h"
#include "container/PanoramaFile.h"
#include "encoding/EncoderWorker.h"
#include "encoding/PacketStore.h"
#include "frame/EngineGlobals.h"
#include "frame/FileIo.h"
#include "frame/Messages.h"
#include "frame/OutputFiles.h"
#include "jobs/PanoramaMessages.h"
#include "jobs/EncodingStage.h"
#include "jobs/OmvFile.h"
#include "jobs/VideoJob.h"
#include "projection/ExposureStats.h"
#include "projection/FaceRenderer.h"
#include "projection/MappingTable.h"
#include "projection/Projection.h"
#include "projection/TileBuffers.h"
#include "source/SourceReader.h"

namespace {

// Slots of the tile store one picture uses: tone-mapped luma, full-size U, full-size V.
constexpr int kPanoramaSlots = 3;

struct PicturePair {
    std::string source;
    std::string target;
};

bool HasOmpSuffix(const std::string& name) {
    if (name.size() < 5) return false;
    std::string suffix = name.substr(name.size() - 4);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return suffix == ".omp";
}

void RemoveFile(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::u8path(path), ec);
}

void ReadFailure(const std::string& source) { PostMessageText(kPanoramaMsgUnreadable, source.c_str()); }

// Whether the open source is one still picture: a Radiance picture, or a file FFmpeg reads with
// one of its picture demuxers. A video, or an H.264 stream such as an .omp file, is not one.
bool IsStillPicture(const SourceReader& reader) {
    if (reader.bHdrSource) return true;
    if (!reader.m_in_fmt_ctx || reader.m_in_fmt_ctx->iformat == nullptr) return false;
    const std::string name = reader.m_in_fmt_ctx->iformat->name;
    const std::string pipe = "_pipe";
    return name == "image2" ||
           (name.size() > pipe.size() && name.compare(name.size() - pipe.size(), pipe.size(), pipe) == 0);
}

// Whether the file starts like one of this engine's own containers (.omp or .omb): FFmpeg would
// take their H.264 tiles for a stream and hand out one tile as the picture.
bool IsOwnContainer(const std::string& path) {
    std::array<uint8_t, 16> head{};
    FileHandle file(path.c_str(), FileMode::Read);
    if (!file.IsOpen() || !file.Read(head.data(), head.size())) return false;
    return head == kPanoramaMagic || head == kContainerSignature || head == kContainerSignatureAlt;
}

// The targets' output locks, held from the export's admission to the end of each picture, so
// that two jobs (in this process or in others) never write one .omp file at the same time.
using TargetLocks = std::vector<std::unique_ptr<OutputLock>>;

// The per-picture state: tile buffers, accumulator, the worker's encoders and the store's
// packets and statistics. Released whatever way the picture ends.
struct PictureResources {
    explicit PictureResources(OmvFile& omv) : omv(omv) {}
    ~PictureResources() {
        CloseEncoders(worker);
        FreeTileBuffers(omv.tileStores);
        std::vector<double>().swap(omv.renderState.vLuminance);
        omv.renderState = RenderState{};
        EngineLockGuard control(omv.pipeline.lockBatchControl);
        omv.pipeline.uWorkMask = omv.pipeline.uDoneMask = 0;
        if (omv.pipeline.pCurStore) omv.pipeline.pCurStore->Clear();
    }
    OmvFile& omv;
    EncoderWorker worker;
};

ExposureMode ModeOf(const SourceReader& reader) {
    if (reader.bHdrSource) return ExposureMode::Hdr;
    return g_bHighDepthSource.load() ? ExposureMode::Deep : ExposureMode::Ordinary;
}

// Writes the picture's file beside the target and renames it over the target once complete,
// so that a failed write neither leaves a partial file nor destroys an earlier one.
bool WriteTarget(const std::string& target, const PanoramaPicture& picture) {
    const std::string saving = SavingPath(target);
    bool written = false;
    {
        bsFileWrite out(saving.c_str());
        if (!out.IsOpen()) {
            PostMessageText(kPanoramaMsgCannotCreate, target.c_str());
            return false;
        }
        written = WritePanoramaFile(out, picture);
        written = out.Close() && written && !out.HasFailed();
    }
    if (!written || !ReplaceWithFinished(saving, target)) {
        RemoveFile(saving);
        PostMessageText(kPanoramaMsgWriteFailed, target.c_str());
        return false;
    }
    return true;
}

// Steps of one picture; true when its file was written. `sources` are all pictures of the
// batch, none of which the target may be.
bool ConvertPicture(OmvFile& omv, SourceReader& reader, const PicturePair& pair, bool b3DBatch,
                    const std::vector<std::string>& sources) {
    reader.CloseSource();
    PostMessageText(kPanoramaMsgStarting, pair.source.c_str());
    if (!HasOmpSuffix(pair.target)) {
        PostMessageText(kPanoramaMsgSuffix, pair.target.c_str());
        return false;
    }
    switch (CheckOutputTarget(pair.target, sources, {})) {
        case OutputProblem::None: break;
        case OutputProblem::FolderMissing: PostMessageText(kPanoramaMsgNoFolder, pair.target.c_str()); return false;
        case OutputProblem::IsFolder: PostMessageText(kPanoramaMsgIsFolder, pair.target.c_str()); return false;
        case OutputProblem::SameAsSource: PostMessageText(kPanoramaMsgSameFile, pair.target.c_str()); return false;
    }
    reader.isSphere = true;
    reader.isStereo = b3DBatch;
    reader.is180 = false;
    reader.bFlipSource = false;
    if (IsOwnContainer(pair.source)) {
        PostMessageText(kPanoramaMsgNotPicture, pair.source.c_str());
        return false;
    }
    if (!reader.OpenSource(pair.source.c_str())) {
        ReadFailure(pair.source);
        return false;
    }
    if (!IsStillPicture(reader)) {
        PostMessageText(kPanoramaMsgNotPicture, pair.source.c_str());
        reader.CloseSource();
        return false;
    }
    reader.bOutput444 = true;
    // A stereo picture needs at least a row per eye.
    if (!reader.NextPicture() || reader.iPictureWidth < 2 || reader.iPictureHeight < (b3DBatch ? 2 : 1)) {
        ReadFailure(pair.source);
        reader.CloseSource();
        return false;
    }

    const int32_t N = omv.iResolutionType / 256;
    omv.N = N;
    PictureResources resources(omv);
    if (!AllocateTileBuffers(omv.tileStores, N, true, kPanoramaSlots)) {
        PostMessageText(kPanoramaMsgNoMemory);
        return false;
    }
    omv.renderState = RenderState{};
    ResetPointStatistics(*omv.tileStores.Render(), omv.renderState);
    MappingTables& tables = JobMappingTables();
    if (LoadOrBuildTables(omv, reader, N, tables) != BuildResult::Built) return false;
    if (!PrepareSamplingTables(tables)) {
        PostMessageText(kPanoramaMsgNoMemory);
        return false;
    }

    RenderInput input;
    input.eye[0] = SourcePlanes{reader.vPlaneY.data(), reader.vPlaneU.data(), reader.vPlaneV.data(),
                                reader.vPlaneY.size(), reader.vPlaneU.size(), reader.vPlaneV.size()};
    if (b3DBatch) {
        input.iEyes = 2;
        input.eye[1] = input.eye[0];
        input.eye1Offset = EyeOffsetsOf(DescribeSource(reader));
    }
    bool bUniformLevels = false;
    if (!RenderTiles444(omv.renderState, tables, *omv.tileStores.Render(), N, input, true, bUniformLevels,
                        g_iLevelSpanMin.load()))
        return false;

    EncoderWorker& worker = resources.worker;
    worker.pOwner = &omv;
    worker.iWorkerIndex = 0;
    worker.iWorkerCount = 1;
    worker.iPresetClass = omv.iSpeed;
    worker.iQuality = omv.iQuality;
    if (!OpenEncoders(worker, omv, &reader, nullptr, false, 0, kOpenMainEncoder | kOpenAnalysisEncoder)) {
        PostMessageText(kPanoramaMsgEncoderFailed);
        return false;
    }
    {
        EngineLockGuard control(omv.pipeline.lockBatchControl);
        omv.pipeline.iBatchFirst = 0;
        omv.pipeline.iBatchEnd = 1;
        omv.pipeline.uWorkMask = 1;
        omv.pipeline.uDoneMask = 0;
    }
    if (!EncodeShareOnJobThread(omv, worker)) return false;
    if (omv.bCancel) return false;

    PacketStore& store = *omv.pipeline.pCurStore;
    PanoramaPicture picture;
    picture.iStereo = b3DBatch ? 1 : 0;
    picture.iFaceTiles = N;
    picture.iTileBorder = g_iTileBorder.load();
    for (int face = 0; face < 6; ++face)
        for (int row = 0; row < N; ++row)
            for (int column = 0; column < N; ++column) {
                const AVPacket* packet = store.SlotPacket(0, 0, face, row, column);
                const int size = store.SlotSize(0, 0, face, row, column);
                // A tile the encoder gave nothing for would make a file that shows holes.
                if (packet == nullptr || size <= 0) {
                    PostMessageText(kPanoramaMsgEncodeFailed);
                    return false;
                }
                picture.tiles.emplace_back(packet->data, static_cast<size_t>(size));
            }

    omv.levels = BatchLevels{};
    std::vector<uint8_t> exposure(static_cast<size_t>(PanoramaExposureBytes(N)), 0);
    AnalyseBatch(*omv.tileStores.Encode(), store.histograms, 1, N, 1, std::span<uint8_t>(exposure), nullptr,
                 omv.levels, ModeOf(reader), false);
    std::vector<uint8_t> black, white;
    for (int face = 0; face < 6; ++face)
        for (int r = 0; r <= N; ++r)
            for (int c = 0; c <= N; ++c) {
                const size_t index = PacketStore::CornerIndex(0, face, r, c);
                black.push_back(store.BlackLevels()[index]);
                white.push_back(store.WhiteClips()[index]);
            }
    picture.exposure = exposure;
    picture.blackLevels = black;
    picture.whiteClips = white;
    return WriteTarget(pair.target, picture);
}

void PanoramaJobThread(OmvFile* pOmv, std::vector<PicturePair> pairs, std::shared_ptr<TargetLocks> locks,
                       bool b3DBatch) {
    OmvFile& omv = *pOmv;
    EngineLockGuard jobLock(JobLock());
    g_bJobActive = true;
    g_bJobActiveSeen = true;
    const int32_t previousBorder = g_iTileBorder.load();
    g_iTileBorder = b3DBatch ? 2 : 1;
    omv.stages.ClearAll();
    omv.stages.Set(bStagePanorama, true);
    omv.iImagesDone = 0;
    omv.iImagesTotal = static_cast<int32_t>(pairs.size());
    omv.iSpeed = 2;
    omv.pipeline.ResetForJob();

    std::vector<std::string> sources;
    for (const PicturePair& pair : pairs) sources.push_back(pair.source);
    SourceReader* reader = omv.pCurReader.load();
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (omv.bCancel || reader == nullptr) break;
        if (ConvertPicture(omv, *reader, pairs[i], b3DBatch, sources)) omv.stages.Set(bSucceeded, true);
        reader->CloseSource();
        // The target is complete or untouched: another job may have it now.
        if ((*locks)[i]) (*locks)[i]->Release();
        omv.iImagesDone.fetch_add(1);
    }
    locks->clear();

    omv.bCancel = false;
    ReleaseJobResources(omv);
    omv.pCurReader = nullptr;
    omv.pCurReaderR = nullptr;
    omv.stages.Set(bStagePanorama, false);
    g_iTileBorder = std::clamp<int32_t>(previousBorder, omv::kMinTileBorder, omv::kMaxTileBorder);
    g_bJobActive = false;
}

}  // namespace

int CreateOMVStaticImage(bool isStereo, const char** pszSrcFiles, const char** pszDstFiles, int iCount,
                         int iDestResolutionType, ConvertOmvProgressCallback pfnProgress) {
    if (iCount < 1) return 1;
    if (pszSrcFiles == nullptr) return 4;
    if (pszDstFiles == nullptr) return 5;
    OmvFile* omv = g_pOmvFile.load();
    if (omv == nullptr) {
        PostMessageText("g_pOmvFile == NULL！");
        return kNotInitialised;
    }
    // The text names 512 although the test is against 256, as in the video exports.
    if (iDestResolutionType % 256 != 0) {
        PostMessageText("生成omb文件，iResolutionType必须为512的倍数，如：256 X 4、256 X 5、256 X 6、256 X 7、256 X 8……！");
        return kResolutionNotMultiple;
    }
    const int N = iDestResolutionType / 256;
    if (N < kPanoramaMinTiles || N > kPanoramaMaxTiles) {
        PostMessageText("iDestResolutionType最小为256 X 5、最大为256 X 24；当前推荐选择256 X 6，源视频达到10K超高清的，可以选择256 X 8 ！");
        return kResolutionOutOfRange;
    }
    if (omv->IsJobRunning()) {
        PostMessageText("当前正在处理其他VR视频的转化，请你等处理完后，再调用！");
        return kBusy;
    }
    g_pfnProgress = pfnProgress;
    omv->bCancel = false;

    // The names are copied: the caller's texts need not outlive this call.
    std::vector<PicturePair> pairs;
    for (int i = 0; i < iCount; ++i) {
        if (pszSrcFiles[i] != nullptr && pszDstFiles[i] != nullptr) pairs.push_back({pszSrcFiles[i], pszDstFiles[i]});
    }
    SourceReader* reader = g_pMyMp4.load();
    if (reader == nullptr || pairs.empty()) return 6;

    // Every .omp target is locked before the job starts; one that another job writes refuses
    // the batch. A target named twice is locked once. A target whose lock cannot be made fails
    // alone, when its file cannot be created either.
    auto locks = std::make_shared<TargetLocks>();
    for (size_t i = 0; i < pairs.size(); ++i) {
        locks->emplace_back();
        if (!HasOmpSuffix(pairs[i].target)) continue;
        // A target named again: its lock moves on from the nearest earlier picture of that target
        // to this one, which releases it.
        bool lockedBefore = false;
        for (size_t j = i; j-- > 0 && !lockedBefore;) {
            lockedBefore = pairs[j].target == pairs[i].target ||
                           IsSameFile(OutputLock::LockPath(pairs[j].target), OutputLock::LockPath(pairs[i].target));
            if (lockedBefore) (*locks)[i] = std::move((*locks)[j]);
        }
        if (lockedBefore) continue;
        auto lock = std::make_unique<OutputLock>();
        const OutputLock::Result result = lock->Acquire(pairs[i].target);
        if (result == OutputLock::Result::Busy) {
            locks->clear();
            PostMessageText(kPanoramaMsgBusy, pairs[i].target.c_str());
            return kBusy;
        }
        if (result == OutputLock::Result::Locked) (*locks)[i] = std::move(lock);
    }

    omv->iResolutionType = (iDestResolutionType + 255) / 256 * 256;
    omv->pCurReader = reader;
    omv->pCurReaderR = nullptr;
    omv->stages.ClearAll();
    omv->stages.Set(bStagePanorama, true);
    std::thread(PanoramaJobThread, omv, std::move(pairs), std::move(locks), isStereo).detach();
    return kAccepted;
}
