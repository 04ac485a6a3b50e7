// Field-by-field binary streams over files and memory buffers. One virtual byte transfer,
// whose direction is fixed by the concrete class, lets the same record code save and load.
// Streams never report errors: a missing file or a short read simply transfers less, and
// callers compare positions and lengths where it matters.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/FileIo.h"

class iArc {
public:
    virtual ~iArc() = default;
    virtual bool IsStoring() const = 0;
    virtual iArc& Serialize(void* p, uint64_t n) = 0;
    virtual int64_t GetPosition() const = 0;
    virtual std::wstring GetClassName() const { return L"iArc"; }

    // Fixed-size transfers, native (little-endian) byte order, no padding or tags.
    iArc& Transfer(int64_t& v) { return Serialize(&v, 8); }
    iArc& Transfer(int32_t& v) { return Serialize(&v, 4); }
    iArc& Transfer(int16_t& v) { return Serialize(&v, 2); }
    iArc& Transfer(uint16_t& v) { return Serialize(&v, 2); }
    iArc& Transfer(int8_t& v) { return Serialize(&v, 1); }
    iArc& Transfer(uint8_t& v) { return Serialize(&v, 1); }
    iArc& Transfer(uint64_t& v) { return Serialize(&v, 8); }
    iArc& Transfer(double& v) { return Serialize(&v, 8); }
    iArc& Transfer(uint32_t& v) { return Serialize(&v, 4); }
    iArc& Transfer(float& v) { return Serialize(&v, 4); }
    iArc& Transfer(bool& v) { return Serialize(&v, 1); }
};

class iLoadArc : public iArc {
public:
    bool IsStoring() const override { return false; }
    virtual int64_t GetLength() const = 0;
    virtual bool IsEof() const { return GetPosition() >= GetLength(); }
    virtual bool Seek(int64_t offset, int origin) = 0;
};

class iStoreArc : public iArc {
public:
    bool IsStoring() const override { return true; }
};

class bsFileRead : public iLoadArc {
public:
    explicit bsFileRead(const char* szFileName);
    ~bsFileRead() override;
    bsFileRead(const bsFileRead&) = delete;
    bsFileRead& operator=(const bsFileRead&) = delete;

    iArc& Serialize(void* p, uint64_t n) override;
    int64_t GetPosition() const override;
    std::wstring GetClassName() const override { return L"bsFileRead"; }
    int64_t GetLength() const override { return m_length; }
    bool Seek(int64_t offset, int origin) override;
    bool IsOpen() const { return m_file.IsOpen(); }

private:
    FileHandle m_file;
    int64_t m_length = 0;
};

class bsFileWrite : public iStoreArc {
public:
    explicit bsFileWrite(const char* szFileName);
    ~bsFileWrite() override;
    bsFileWrite(const bsFileWrite&) = delete;
    bsFileWrite& operator=(const bsFileWrite&) = delete;

    iArc& Serialize(void* p, uint64_t n) override;
    int64_t GetPosition() const override;
    std::wstring GetClassName() const override { return L"bsFileWrite"; }
    bool IsOpen() const { return m_file.IsOpen(); }
    // Flushes and closes the file; true when every byte reached the file system. The
    // destructor closes too, but only Close lets a writer notice a full disk.
    bool Close();
    // True once any write failed.
    bool HasFailed() const { return m_failed; }

private:
    FileHandle m_file;
    bool m_failed = false;
};

class bsMemRead : public iLoadArc {
public:
    bsMemRead() = default;

    iArc& Serialize(void* p, uint64_t n) override;
    int64_t GetPosition() const override { return static_cast<int64_t>(m_position); }
    std::wstring GetClassName() const override { return L"bsMemRead"; }
    int64_t GetLength() const override { return static_cast<int64_t>(m_buffer.size()); }
    bool Seek(int64_t offset, int origin) override;

    // The owner sizes and fills the buffer directly before reading.
    std::vector<uint8_t>& Buffer() { return m_buffer; }
    const std::vector<uint8_t>& Buffer() const { return m_buffer; }

private:
    std::vector<uint8_t> m_buffer;
    uint64_t m_position = 0;
};

// Reads bytes that another object owns (a mapped file), which must outlive the stream. Unlike
// the other readers it can also hand out bytes in place, without copying them.
class bsViewRead : public iLoadArc {
public:
    bsViewRead(const uint8_t* pData, uint64_t nSize) : m_pData(pData), m_nSize(nSize) {}

    iArc& Serialize(void* p, uint64_t n) override;
    int64_t GetPosition() const override { return static_cast<int64_t>(m_position); }
    std::wstring GetClassName() const override { return L"bsViewRead"; }
    int64_t GetLength() const override { return static_cast<int64_t>(m_nSize); }
    // False (the position unchanged) for a target outside the bytes.
    bool Seek(int64_t offset, int origin) override;
    // The next n bytes in place, moving past them; null (the position unchanged) when fewer
    // remain.
    const uint8_t* Take(uint64_t n);

private:
    const uint8_t* m_pData;
    uint64_t m_nSize;
    uint64_t m_position = 0;
};

class bsMemWrite : public iStoreArc {
public:
    bsMemWrite() { m_buffer.reserve(32); }

    iArc& Serialize(void* p, uint64_t n) override;
    int64_t GetPosition() const override { return static_cast<int64_t>(m_position); }
    std::wstring GetClassName() const override { return L"bsMemWrite"; }
    int64_t GetLength() const { return static_cast<int64_t>(m_buffer.size()); }

    const std::vector<uint8_t>& Buffer() const { return m_buffer; }
    const uint8_t* Data() const { return m_buffer.data(); }
    // Empties the stream and gives back the memory, as swapping with a fresh writer does.
    void Clear() { bsMemWrite fresh; std::swap(m_buffer, fresh.m_buffer); m_position = 0; }

private:
    std::vector<uint8_t> m_buffer;
    uint64_t m_position = 0;
};

// Transfers zero bytes until the position is a multiple of 8 (writers pad, readers skip).
void PadToEight(iArc& ar);
