// The argument checks of the audio and subtitle exports: codes and exact messages, and that a
// refusal leaves nothing behind (no lock file, no part file, the container untouched).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "ConvertOmvLib.h"
#include "frame/EngineGlobals.h"
#include "jobs/OmvFile.h"
#include "support/TestSupport.h"

using testsupport::CallbackRecorder;

namespace {

namespace fs = std::filesystem;

// Each test starts the library anew with an empty recorder, so message counts begin at zero. Tests
// call the exports directly, then read the refusal through LastMessage, which empties the recorder
// again for the next call.
class ReplaceExports : public ::testing::Test {
protected:
    void SetUp() override {
        CallbackRecorder::Instance().Clear();
        ASSERT_TRUE(InitConvertOMV(0, &CallbackRecorder::OnMessage, nullptr));
    }
    void TearDown() override {
        // The pointer is tested because TearDown also runs when SetUp has failed. Stages set by
        // hand are cleared before the library is shut down, so a test that stopped halfway leaves
        // no job marked as running.
        if (OmvFile* omv = g_pOmvFile.load()) omv->stages.ClearAll();
        UnInitConvertOMV();
    }
    // The refusal's message, the last one posted; `before` more may precede it (the source
    // reader explains a source that does not open).
    static std::string LastMessage(size_t before = 0) {
        // Waits for one message more than `before`, since a message may arrive after the export
        // has returned. With `before` at 1 it waits for two and the second is returned.
        testsupport::WaitUntil([&] { return CallbackRecorder::Instance().Messages().size() > before; }, 10);
        // The pause gives a surplus message time to arrive; without it the exact count below could
        // pass too early.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto messages = CallbackRecorder::Instance().Messages();
        // Emptied after the copy is taken, so the next case counts only its own messages.
        CallbackRecorder::Instance().Clear();
        EXPECT_EQ(messages.size(), before + 1);
        return messages.empty() ? "" : messages.back();
    }
};

TEST_F(ReplaceExports, RefusalsGiveTheirCodeAndOneMessage) {
    testsupport::ScratchDir dir("replace_exports");
    const std::string container = dir.File("c.omb");
    std::ofstream(container) << "not touched";
    const std::string audio = dir.File("a.wav");
    std::ofstream(audio) << "not a sound";
    // The name alone has 1104 bytes, over the limit of 1023 before the folder is added.
    const std::string longName = dir.File(std::string(1100, 'n') + ".omb");
    // Inputs that are no regular files: a FIFO without a writer would block their readers
    // forever, a device never ends, a folder or a missing name would empty a subtitle layer.
    testsupport::ScratchDir inputs("replace_exports_inputs");
    // These inputs lie in a folder of their own because the last loop accepts nothing but c.omb
    // and a.wav in the first one.
    const std::string fifo = inputs.File("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = inputs.Path().string();
    const std::string missing = inputs.File("goood.srt");
    // The name follows the text directly, with no separator, and must be the one passed to the
    // export.
    auto unreadableSubtitle = [](const std::string& name) {
        return "字幕文件无法读取（不存在、不是普通文件或没有读取权限），OMV文件没有改动！" + name;
    };
    const std::string sourceUnreadable =
        "源VR视频读取失败，除了源VR视频格式无法识别外，还可能是文件名异常！推荐把文件名修改成字母数字的简单文件名再试一次！";

    const struct {
        // Each call is stored and run later in the loop, capturing the strings above by reference,
        // so those must outlive the table. Strings built inside a call last until that call's
        // statement ends.
        const char* what;
        std::function<int()> call;
        int code;
        std::string message;
        // Unreadable subtitles also give code 4 but post a single message, so their rows set 0
        // explicitly; leaving -1 would make the loop wait for two.
        int before = -1;  // messages before the refusal's; -1: one for code 4 (the reader's), else none
    } cases[] = {
        {"audio: no source", [&] { return AddAudioData(nullptr, container.c_str(), nullptr, 0); }, 8, "输入的源VR视频文件名为空！"},
        {"audio: no container", [&] { return AddAudioData(audio.c_str(), nullptr, nullptr, 0); }, 8, "输出的OMV/OMB视频文件名为空！"},
        {"audio: bare suffix", [&] { return AddAudioData(audio.c_str(), ".omb", nullptr, 0); }, 1,
         "输出的OMV/OMB视频文件名太短（需要有文件后缀名）！"},
        {"audio: suffix", [&] { return AddAudioData(audio.c_str(), "c.mp4", nullptr, 0); }, 1, "输出文件后缀名，必须是omb！"},
        {"audio: unreadable", [&] { return AddAudioData(audio.c_str(), container.c_str(), nullptr, 0); }, 4,
         "源VR视频读取失败，除了源VR视频格式无法识别外，还可能是文件名异常！推荐把文件名修改成字母数字的简单文件名再试一次！"},
        {"audio: the container as source", [&] { return AddAudioData(container.c_str(), container.c_str(), nullptr, 0); }, 5,
         "源文件与OMV文件或其临时文件是同一个文件，转化会毁掉源文件，不能转化！"},
        {"audio: a part file as source",
         [&] {
             // The part file exists for this case only. The code is kept in a variable so that the
             // file can be removed before returning, or the final listing would find it.
             std::ofstream(container + ".dataau1") << "x";
             const int code = AddAudioData((container + ".dataau1").c_str(), container.c_str(), nullptr, 0);
             fs::remove(container + ".dataau1");
             return code;
         },
         5, "源文件与OMV文件或其临时文件是同一个文件，转化会毁掉源文件，不能转化！"},
        {"audio: name too long", [&] { return AddAudioData(audio.c_str(), longName.c_str(), nullptr, 0); }, 1,
         "文件名太长，不能超过1023个字节！"},
        {"audio: a FIFO as source", [&] { return AddAudioData(fifo.c_str(), container.c_str(), nullptr, 0); }, 4,
         sourceUnreadable},
        {"audio: a folder as source", [&] { return AddAudioData(folder.c_str(), container.c_str(), nullptr, 0); }, 4,
         sourceUnreadable},
        {"subtitles: a mistyped name", [&] { return AddSubTitlesData(missing.c_str(), nullptr, container.c_str(), nullptr); },
         4, unreadableSubtitle(missing), 0},
        {"subtitles: a folder", [&] { return AddSubTitlesData(nullptr, folder.c_str(), container.c_str(), nullptr); }, 4,
         unreadableSubtitle(folder), 0},
        {"subtitles: a FIFO", [&] { return AddSubTitlesData(fifo.c_str(), nullptr, container.c_str(), nullptr); }, 4,
         unreadableSubtitle(fifo), 0},
        {"subtitles: a device", [&] { return AddSubTitlesData("/dev/zero", nullptr, container.c_str(), nullptr); }, 4,
         unreadableSubtitle("/dev/zero"), 0},
        {"subtitles: no container", [&] { return AddSubTitlesData(nullptr, nullptr, nullptr, nullptr); }, 8,
         "输出的OMV/OMB视频文件名为空！"},
        {"subtitles: suffix", [&] { return AddSubTitlesData(nullptr, nullptr, "c.OMV", nullptr); }, 1, "输出文件后缀名，必须是omb！"},
        {"subtitles: folder missing",
         [&] { return AddSubTitlesData(nullptr, nullptr, dir.File("no/c.omb").c_str(), nullptr); }, 1,
         "输出文件所在的文件夹不存在！"},
        {"subtitles: a subtitle file is the backup",
         [&] {
             // The backup's name is the whole container name plus "bk.omb", here c.ombbk.omb. It
             // is removed again for the same reason as the part file.
             std::ofstream(container + "bk.omb") << "x";
             const int code = AddSubTitlesData((container + "bk.omb").c_str(), nullptr, container.c_str(), nullptr);
             fs::remove(container + "bk.omb");
             return code;
         },
         5, "源文件与OMV文件或其临时文件是同一个文件，转化会毁掉源文件，不能转化！"},
        {"subtitles: busy",
         [&] {
             // Setting a stage by hand makes the library look busy without running a conversion.
             // It must be cleared before returning, since the loop then expects that no job is
             // running and later calls would be refused as well.
             g_pOmvFile.load()->stages.Set(bStageVideo, true);
             const int code = AddSubTitlesData(nullptr, nullptr, container.c_str(), nullptr);
             g_pOmvFile.load()->stages.ClearAll();
             return code;
         },
         9, "当前正在处理其他VR视频的转化，请你等处理完后，再调用！"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.code) << c.what;
        // An explicit count wins; otherwise code 4 expects one earlier message and other codes
        // none. Posted messages end in a newline that the table leaves out.
        EXPECT_EQ(LastMessage(c.before >= 0 ? static_cast<size_t>(c.before) : c.code == 4 ? 1 : 0), c.message + "\n")
            << c.what;
        EXPECT_FALSE(g_pOmvFile.load()->IsJobRunning()) << c.what;
    }
    // Read to the end of the file and compared whole, so appended bytes would show as well as
    // changed ones.
    std::ifstream in(container);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not touched");
    // Listing the folder catches any leftover, whatever its name, where a check of known suffixes
    // would miss a new one.
    for (const auto& entry : fs::directory_iterator(dir.Path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "c.omb" || name == "a.wav") << name;
    }
}

// Here the lock belongs to another OutputLock object while this library has no job running. The
// code is 9 as for a busy library, but the message differs, so the text tells the two refusals
// apart. The lock is held within the same process, so it must exclude a second holder there too.
TEST_F(ReplaceExports, ContainerInUseByAnotherJobIsRefused) {
    testsupport::ScratchDir dir("replace_exports_lock");
    const std::string container = dir.File("c.omb");
    std::ofstream(container) << "x";
    OutputLock other;
    ASSERT_EQ(other.Acquire(container), OutputLock::Result::Locked);
    EXPECT_EQ(AddSubTitlesData(nullptr, nullptr, container.c_str(), nullptr), 9);
    EXPECT_EQ(LastMessage(), "输出文件正在被另一个转化任务使用，请等它结束后再试！\n");
}

}  // namespace
