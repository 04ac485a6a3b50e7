/*
 * Exercises file access on real files: reading, writing, appending and seeking through FileHandle,
 * and read-only mapping through MappedFile and MappedRange. The tests work in scratch folders
 * named after the running test and usually write in an inner block, so that the first handle is
 * closed, and its buffer flushed, before the file is opened again. Failures are expected as return
 * values, not exceptions. Several cases need a POSIX system, for they use a FIFO, symbolic links
 * and devices under /dev.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "frame/FileIo.h"
#include "support/TestSupport.h"

namespace {

// Works only while a test is running: outside one, current_test_info returns null.
std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// Reads through the standard library, so a fault in FileHandle cannot hide itself when the written
// bytes are checked. A file that does not open gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(Utf8Path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FileIo, Utf8NameRoundTripsThroughEveryMode) {
    testsupport::ScratchDir dir("fileio_" + TestName());
    const std::string name = "全景 vidéo \xF0\x9F\x8E\xA5.bin";  // CJK, accent and a 4-byte character
    const std::u8string utf8 = (dir.Path() / Utf8Path(name)).u8string();
    // u8string yields char8_t elements, which are copied one by one into the plain char string
    // that FileHandle takes; no byte is converted.
    const std::string path(utf8.begin(), utf8.end());
    {
        FileHandle out(path, FileMode::Write);
        ASSERT_TRUE(out.IsOpen());
        EXPECT_TRUE(out.Write(std::string("line one\n")));
        EXPECT_TRUE(out.Close());
        EXPECT_FALSE(out.IsOpen());
    }
    {
        FileHandle more(path, FileMode::Append);
        ASSERT_TRUE(more.IsOpen());
        EXPECT_TRUE(more.Write(std::string("two")));
        // 9 bytes from the first handle plus the 3 just written: Size has to count them although
        // this handle is not closed yet.
        EXPECT_EQ(more.Size(), 12);
        EXPECT_TRUE(more.Close());
    }
    // The name on disk is the UTF-8 name itself, not a code-page rendering of it.
    ASSERT_TRUE(std::filesystem::exists(dir.Path() / Utf8Path(name)));
    EXPECT_EQ(ReadAll(path), "line one\ntwo");

    FileHandle in(path, FileMode::Read);
    ASSERT_TRUE(in.IsOpen());
    EXPECT_EQ(in.Size(), 12);
    char line[32];
    ASSERT_TRUE(in.ReadLine(line, sizeof line));
    EXPECT_STREQ(line, "line one\n");
    // The last line has no line feed and still counts as a line; only the call after it returns
    // false.
    ASSERT_TRUE(in.ReadLine(line, sizeof line));
    EXPECT_STREQ(line, "two");
    EXPECT_FALSE(in.ReadLine(line, sizeof line));
    EXPECT_TRUE(in.AtEnd());
}

TEST(FileIo, ShortReadIsReportedWithTheBytesThatCame) {
    testsupport::ScratchDir dir("fileio_" + TestName());
    const std::string path = dir.File("ten.bin");
    {
        FileHandle out(path, FileMode::Write);
        ASSERT_TRUE(out.Write("0123456789", 10));
    }  // closed (and flushed) by the destructor
    FileHandle in(path, FileMode::Read);
    std::array<char, 16> buffer{};
    EXPECT_TRUE(in.Read(buffer.data(), 4));
    EXPECT_FALSE(in.AtEnd());
    // Eight bytes are asked for and six are left: the call fails, yet the six are in the buffer
    // and the position has moved to 10.
    EXPECT_FALSE(in.Read(buffer.data(), 8));
    EXPECT_EQ(std::string(buffer.data(), 6), "456789");
    EXPECT_TRUE(in.AtEnd());
    EXPECT_EQ(in.Tell(), 10);
    EXPECT_TRUE(in.Seek(-3, SEEK_END));
    // Three bytes before the end is position 7. Unlike Read, ReadSome treats a short result as
    // normal and returns the count, here 3 of 16.
    EXPECT_EQ(in.ReadSome(buffer.data(), buffer.size()), 3u);
    EXPECT_EQ(std::string(buffer.data(), 3), "789");
}

TEST(FileIo, FailedWritesAndFlushesAreReported) {
    // On Linux, /dev/full opens normally and fails each write as if the disk were full.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "needs a device that refuses every write";
    // A small write sits in the buffer: only Close can tell that it never arrived.
    FileHandle small("/dev/full", FileMode::Write);
    ASSERT_TRUE(small.IsOpen());
    EXPECT_TRUE(small.Write("x", 1));
    EXPECT_FALSE(small.HasFailed());
    EXPECT_FALSE(small.Close());
    EXPECT_TRUE(small.HasFailed());

    // A write larger than any buffer fails at once.
    FileHandle large("/dev/full", FileMode::Write);
    const std::string block(1 << 20, 'x');
    EXPECT_FALSE(large.Write(block));
    EXPECT_TRUE(large.HasFailed());
    EXPECT_FALSE(large.Close());
}

TEST(FileIo, HandleThatDidNotOpenRefusesEverything) {
    testsupport::ScratchDir dir("fileio_" + TestName());
    // Three ways to fail: a file that is not there, a parent folder that is not there, and a null
    // path, cast so that it is passed as a C string.
    FileHandle files[] = {FileHandle(dir.File("missing.bin"), FileMode::Read),
                          FileHandle(dir.File("no-folder/x.bin"), FileMode::Write),
                          FileHandle(static_cast<const char*>(nullptr), FileMode::Append)};
    for (FileHandle& file : files) {
        char byte = 0;
        EXPECT_FALSE(file.IsOpen());
        EXPECT_FALSE(file.Read(&byte, 1));
        EXPECT_FALSE(file.Write(&byte, 1));
        EXPECT_FALSE(file.Seek(0, SEEK_SET));
        EXPECT_EQ(file.Tell(), -1);
        EXPECT_EQ(file.Size(), -1);
        EXPECT_FALSE(file.Close());
    }
    // Opening for reading must not create the file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing.bin")));
}

TEST(FileIo, ReadOpensOnlyRegularFilesAndNeverBlocks) {
    testsupport::ScratchDir dir("fileio_" + TestName());
    // A FIFO without a writer would block the open forever; a device never ends; a folder
    // reads nothing and claims an absurd size.
    const std::string fifo = dir.File("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string regular = dir.File("plain.bin");
    std::ofstream(regular) << "data";
    std::filesystem::create_symlink(regular, dir.File("link.bin"));
    for (const std::string& name : {fifo, dir.Path().string(), std::string("/dev/zero"), std::string("/dev/null")}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(FileHandle(name, FileMode::Read).IsOpen());
        EXPECT_FALSE(IsRegularFile(name));
    }
    // A symbolic link is judged by its target, so a link to a regular file opens like the file
    // itself.
    for (const std::string& name : {regular, dir.File("link.bin")}) {
        FileHandle file(name, FileMode::Read);
        ASSERT_TRUE(file.IsOpen()) << name;
        char text[4];
        EXPECT_TRUE(file.Read(text, 4));
        EXPECT_TRUE(IsRegularFile(name));
    }
    EXPECT_FALSE(IsRegularFile(dir.File("missing")));
    // Writing to a device stays possible.
    EXPECT_TRUE(FileHandle("/dev/null", FileMode::Write).IsOpen());
}

TEST(FileIo, MovedHandleKeepsTheFileOpenOnce) {
    testsupport::ScratchDir dir("fileio_" + TestName());
    const std::string path = dir.File("moved.bin");
    FileHandle first(path, FileMode::Write);
    ASSERT_TRUE(first.Write("ab", 2));
    FileHandle second(std::move(first));
    EXPECT_FALSE(first.IsOpen());
    EXPECT_FALSE(first.Close());
    // Continues after "ab" in the same open file. Opening the path again in Write mode would have
    // emptied it, and "abcd" could not come out at the end.
    EXPECT_TRUE(second.Write("cd", 2));
    FileHandle third;
    third = std::move(second);
    EXPECT_FALSE(second.IsOpen());
    EXPECT_TRUE(third.Close());
    EXPECT_EQ(ReadAll(path), "abcd");
}

TEST(FileIo, PositionsBeyondFourGigabytes) {
    testsupport::ScratchDir dir("fileio_" + TestName());
    const std::string path = dir.File("sparse.bin");
    const int64_t nFar = (int64_t{5} << 30) + 3;  // no 32-bit offset can hold it
    {
        FileHandle out(path, FileMode::Write);
        // Seeks far past the end of an empty file. The one byte written there makes the size
        // 5368709124, while the gap takes next to no disk space where the file system supports
        // sparse files.
        ASSERT_TRUE(out.Seek(nFar, SEEK_SET));
        EXPECT_EQ(out.Tell(), nFar);
        ASSERT_TRUE(out.Write("z", 1));
        EXPECT_EQ(out.Size(), nFar + 1);
        ASSERT_TRUE(out.Close());
    }
    FileHandle in(path, FileMode::Read);
    EXPECT_EQ(in.Size(), nFar + 1);
    EXPECT_EQ(in.Tell(), 0);  // Size keeps the position
    ASSERT_TRUE(in.Seek(-1, SEEK_END));
    EXPECT_EQ(in.Tell(), nFar);
    char byte = 0;
    EXPECT_TRUE(in.Read(&byte, 1));
    EXPECT_EQ(byte, 'z');
}

TEST(FileIo, MappedFileKeepsItsBytesWhenTheNameIsReplaced) {
    testsupport::ScratchDir dir("fileio_" + TestName());
    const std::string path = dir.File("tables.bin"), next = dir.File("tables.bin.part");
    std::string bytes(3 * 4096 + 100, '\0');
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 7 + 1);
    std::ofstream(path, std::ios::binary) << bytes;
    const std::shared_ptr<const MappedFile> mapped = MappedFile::Open(path);
    ASSERT_TRUE(mapped);
    ASSERT_EQ(mapped->Size(), bytes.size());
    // Savers rename a finished file over the old name: the mapping still holds the old bytes.
    std::ofstream(next, std::ios::binary) << "other";
    std::filesystem::rename(next, path);
    std::filesystem::remove(path);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped->Data()), mapped->Size()), bytes);
    // Pages given back are read again from the file.
    {
        // Covers bytes 100 to 8341, so with 4096-byte pages it starts and ends inside a page. The
        // bytes around it share those pages and must survive too, which is why the whole file is
        // compared afterwards.
        MappedRange middle(mapped, mapped->Data() + 100, 2 * 4096 + 50);
        EXPECT_EQ(middle.Data(), mapped->Data() + 100);
        // The move leaves the source with a null pointer, so the range has one owner when the
        // block ends.
        MappedRange moved = std::move(middle);
        EXPECT_EQ(middle.Data(), nullptr);
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped->Data()), mapped->Size()), bytes);
}

TEST(FileIo, MappedFileRefusesWhatItCannotMapWhole) {
    testsupport::ScratchDir dir("fileio_" + TestName());
    const std::string plain = dir.File("plain.bin"), empty = dir.File("empty.bin");
    std::ofstream(plain) << "data";
    std::ofstream(empty) << "";
    // The empty file is refused as well: a mapping of length zero is an error for mmap.
    for (const std::string& name : {empty, dir.Path().string(), dir.File("missing"), std::string("/dev/zero")}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(MappedFile::Open(name));
    }
    MappedFile::EnableMapping(false);
    // EXPECT, not ASSERT: the test has to go on to the next line even on failure, because the
    // switch is shared and would stay off for later tests.
    EXPECT_FALSE(MappedFile::Open(plain));
    MappedFile::EnableMapping(true);
    ASSERT_TRUE(MappedFile::Open(plain));
    EXPECT_EQ(MappedFile::Open(plain)->Size(), 4u);
}

}  // namespace
