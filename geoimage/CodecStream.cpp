#include "CodecStream.h"
#include "FdIo.h"
#include "../common/Log.h"
#include "LoadLimit.h"

#include <libdeflate.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace octree_engine
{

namespace
{

// Section bytes Load reads before it knows the header, then per later read.
// The streaming path holds about these two, its 16 KiB refill and zlib's 44
// KiB: within the fixed part of the load's count (geoimage/LoadLimit.cpp).
const size_t FIRST_READ = 64 * 1024;
const size_t READ_CHUNK = 128 * 1024;
// Decompressed bytes per refill of zlib's streaming inflate, the size of the
// gzread calls of earlier versions: a refill that ends in a data error
// delivers nothing, as such a gzread call did. While the header is read, only
// a few, since the rest is decompressed again by libdeflate.
const size_t INFLATE_STAGE = 16 * 1024;
const size_t INFLATE_PROBE = 64;
// Room beyond the stream size the header promises, for a member that holds a
// few bytes more than the raster needs; larger excess goes through zlib.
const size_t STAGE_SLACK = 64 * 1024;

// Encoded bytes per deflate call of the streaming writer, and its output
// buffer.
const size_t STREAM_CHUNK = 1 << 20;
const size_t STREAM_OUT = 256 * 1024;

bool IsGzipMagic(const unsigned char* p)
{
    return p[0] == 0x1f && p[1] == 0x8b;
}

} // namespace

CodecInput::CodecInput()
{
    m_packed.m_prefault = true;
    m_stage.m_prefault = true;
}

CodecInput::~CodecInput()
{
    if (m_zready)
        inflateEnd(&m_z);
    libdeflate_free_decompressor(m_decompressor);
}

void CodecInput::ReadMore(size_t chunk)
{
    if (!m_packed.Reserve(m_packed.m_size + chunk))
    {
        m_fdend = true;
        m_readerrno = ENOMEM;
        return;
    }
    size_t got = ReadFully(m_fd, m_packed.m_data + m_packed.m_size, chunk, &m_readerrno);
    m_packed.m_size += got;
    if (got < chunk)
        m_fdend = true;
}

bool CodecInput::Want(size_t n)
{
    while (Unused() < n && !m_fdend)
    {
        if (m_pos > 0)
        {
            memmove(m_packed.m_data, m_packed.m_data + m_pos, Unused());
            m_packed.m_size = Unused();
            m_base += m_pos;
            m_pos = 0;
        }
        ReadMore(std::max(m_packed.m_size == 0 && m_base == 0 ? FIRST_READ : READ_CHUNK, n));
    }
    return Unused() >= n;
}

bool CodecInput::Start()
{
    Want(2);
    if (Unused() >= 2 && IsGzipMagic(m_packed.m_data))
    {
        if (inflateInit2(&m_z, 15 + 16) != Z_OK)
            return false;
        m_zready = true;
        m_mode = INFLATE;
    }
    return true;
}

void CodecInput::TakeWholeSection(uint64_t streamBytes, uint64_t consumed, uint64_t budget)
{
    m_probing = false;
    if (m_mode != INFLATE || m_base != 0 || m_pending != REFILL_MORE)
        return;
    // A section is never much larger than its content: stored deflate
    // blocks add 5 bytes in 65535, a member 18. A larger one is padded
    // with something, and is read through the streaming path.
    const uint64_t most = streamBytes + streamBytes / 1024 + 64 * 1024;
    if (most + CODEC_MEMBER_BYTES + INFLATE_STAGE > budget)
        return;
    // A regular file is read to its end in one call, into a block of its size.
    struct stat st;
    off_t at = lseek(m_fd, 0, SEEK_CUR);
    if (fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && st.st_size >= at &&
        (uint64_t)(st.st_size - at) + m_packed.m_size <= most)
        m_packed.Reserve(m_packed.m_size + (size_t)(st.st_size - at) + 1);
    while (!m_fdend && m_packed.m_size <= most)
    {
        size_t room = m_packed.m_cap - m_packed.m_size;
        size_t chunk = room >= READ_CHUNK ? room : std::max(READ_CHUNK, m_packed.m_size / 2);
        ReadMore((size_t)std::min<uint64_t>(chunk, most + 1 - m_packed.m_size)); // one byte past `most` tells

    }
    if (!m_fdend || m_readerrno || m_packed.m_size > most)
        return; // too large, or a failed read: zlib reports it where it happened
    m_decompressor = libdeflate_alloc_decompressor();
    if (!m_decompressor)
        return;
    m_stagelimit = (size_t)std::min<uint64_t>(streamBytes + STAGE_SLACK, budget - m_packed.m_size - INFLATE_STAGE);
    // The last member's size (its trailer's last field, modulo 2^32) sizes
    // the first try too: a file of one member, as earlier versions wrote,
    // is then decompressed once, not tried at 1 MiB first.
    if (m_packed.m_size >= 4)
    {
        const unsigned char* t = m_packed.m_data + m_packed.m_size - 4;
        const size_t last = (size_t)((uint32_t)t[0] | (uint32_t)t[1] << 8 | (uint32_t)t[2] << 16 | (uint32_t)t[3] << 24);
        if (last > m_memberguess && last <= m_stagelimit)
            m_memberguess = last;
    }
    m_mode = MEMBERS;
    m_pos = 0;
    m_skip = consumed;
    m_produced = 0;
}

size_t CodecInput::Inflate(unsigned char* out, size_t room)
{
    m_z.next_out = out;
    m_z.avail_out = (uInt)std::min<size_t>(room, UINT_MAX);
    while (m_z.avail_out > 0 && m_pending == REFILL_MORE)
    {
        if (!Want(1))
        {
            m_pending = m_readerrno ? REFILL_FAILED : REFILL_END;
            m_pendingerrno = m_readerrno;
            m_cutmember = m_inmember;
            break;
        }
        m_inmember = true;
        m_z.next_in = m_packed.m_data + m_pos;
        m_z.avail_in = (uInt)std::min<size_t>(Unused(), UINT_MAX);
        int ret = inflate(&m_z, Z_NO_FLUSH);
        m_pos = (size_t)(m_z.next_in - m_packed.m_data);
        if (ret == Z_STREAM_END)
        {
            m_inmember = false;
            if (m_memberend)
                m_pending = REFILL_END;
            else if (Want(2) && IsGzipMagic(m_packed.m_data + m_pos))
                inflateReset(&m_z);
            else
            {
                m_pending = m_readerrno ? REFILL_FAILED : REFILL_END;
                m_pendingerrno = m_readerrno;
            }
        }
        else if (ret != Z_OK && ret != Z_BUF_ERROR)
        {
            m_pending = REFILL_FAILED; // damaged data, not a failed system call
            m_pendingerrno = CODEC_CORRUPT;
        }
    }
    if (m_pending == REFILL_FAILED)
        return 0; // what came with the damage may be damaged too
    size_t got = room - m_z.avail_out;
    m_produced += got;
    return got;
}

size_t CodecInput::InflateFromHere(unsigned char* out, size_t room)
{
    m_mode = INFLATE;
    inflateReset(&m_z);
    return Inflate(out, room);
}

size_t CodecInput::Member(size_t have)
{
    const size_t left = Unused();
    if (left < 2 || !IsGzipMagic(m_packed.m_data + m_pos))
    {
        m_pending = REFILL_END; // the end, or bytes after a member that gzread ignores
        return 0;
    }
    // zlib checks the optional header CRC; libdeflate skips it.
    const bool headerCrc = left > 3 && (m_packed.m_data[m_pos + 3] & 0x02);
    size_t room = std::min(m_stagelimit, m_memberguess);
    for (;;)
    {
        if (headerCrc || !m_stage.Reserve(have + std::max(room, INFLATE_STAGE)))
            break;
        size_t used = 0, got = 0;
        libdeflate_result r = libdeflate_gzip_decompress_ex(m_decompressor, m_packed.m_data + m_pos, left,
                                                            m_stage.m_data + have, room, &used, &got);
        if (r == LIBDEFLATE_SUCCESS)
        {
            m_pos += used;
            m_produced += got;
            m_memberguess = std::max(m_memberguess, got);
            return got;
        }
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE || room >= m_stagelimit)
            break;
        room = m_stagelimit; // a member larger than the ones seen so far
    }
    if (!m_stage.Reserve(have + INFLATE_STAGE))
    {
        m_pending = REFILL_FAILED;
        m_pendingerrno = ENOMEM;
        return 0;
    }
    return InflateFromHere(m_stage.m_data + have, INFLATE_STAGE);
}

CodecRefill CodecInput::Next(const unsigned char*& win, size_t& inpos, size_t& inend, int& errnum)
{
    const size_t have = inend - inpos;
    if (m_memberend && m_mode != INFLATE)
        return REFILL_END; // plain bytes have no check; libdeflate checked whole members
    if (m_mode == PLAIN)
    {
        // The window is m_packed itself.
        if (win)
            m_pos = inpos;
        if (Unused() <= have)
            Want(have + 1);
        win = m_packed.m_data;
        inpos = m_pos;
        inend = m_packed.m_size;
        if (Unused() > have)
            return REFILL_MORE;
        errnum = m_readerrno;
        return m_readerrno ? REFILL_FAILED : REFILL_END;
    }
    // The unread bytes are in m_stage already (the window is m_stage
    // whenever it holds any): to its front, which a growing block keeps.
    if (have)
        memmove(m_stage.m_data, win + inpos, have);
    if (!m_stage.Reserve(have + INFLATE_STAGE))
    {
        errnum = ENOMEM;
        return REFILL_FAILED;
    }
    win = m_stage.m_data;
    inpos = 0;
    inend = have;
    for (;;)
    {
        if (m_pending != REFILL_MORE)
        {
            errnum = m_pendingerrno;
            return m_pending;
        }
        size_t got = m_mode == MEMBERS
                         ? Member(have)
                         : Inflate(m_stage.m_data + have, m_probing ? INFLATE_PROBE : INFLATE_STAGE);
        win = m_stage.m_data; // Member may have moved it
        size_t start = have;
        if (m_skip > 0)
        {
            assert(have == 0); // set only with an empty window
            size_t drop = (size_t)std::min<uint64_t>(m_skip, got);
            m_skip -= drop;
            start = drop;
        }
        if (have + got > start)
        {
            inpos = have ? 0 : start;
            inend = have + got;
            return REFILL_MORE;
        }
    }
}

CodecOutput::~CodecOutput()
{
    if (m_zready)
        deflateEnd(&m_z);
}

bool CodecOutput::Open(int fd, uint64_t streamBytes, bool whole)
{
    m_fd = fd;
    if (whole && m_raw.Reserve((size_t)streamBytes + 1))
        return true;
    return StartStreaming();
}

bool CodecOutput::StartStreaming()
{
    m_streaming = true;
    m_raw.m_size = 0;
    if (!m_raw.Reserve(STREAM_CHUNK) || !m_packed.Reserve(STREAM_OUT))
    {
        errno = ENOMEM;
        return false;
    }
    // windowBits 15 + 16: a gzip wrapper around the deflate stream.
    if (deflateInit2(&m_z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    {
        errno = ENOMEM;
        return false;
    }
    m_zready = true;
    return true;
}

unsigned char* CodecOutput::Take(size_t& room)
{
    if (m_streaming)
    {
        room = m_raw.m_cap;
        return m_raw.m_data;
    }
    // The header's size is exact; this grows the stream only for a writer
    // that writes more than it announced.
    if (m_raw.m_cap - m_raw.m_size < 16 && !m_raw.Reserve(m_raw.m_size + STREAM_CHUNK))
        throw std::bad_alloc();
    room = m_raw.m_cap - m_raw.m_size;
    return m_raw.m_data + m_raw.m_size;
}

void CodecOutput::Submit(size_t length)
{
    if (!m_streaming)
    {
        m_raw.m_size += length;
        return;
    }
    if (!m_failed)
        m_failed = !Deflate(m_raw.m_data, length, Z_NO_FLUSH);
}

bool CodecOutput::Deflate(const unsigned char* data, size_t length, int flush)
{
    m_z.next_in = const_cast<unsigned char*>(data);
    m_z.avail_in = (uInt)length; // at most STREAM_CHUNK
    for (;;)
    {
        m_z.next_out = m_packed.m_data;
        m_z.avail_out = (uInt)STREAM_OUT;
        int ret = deflate(&m_z, flush);
        if (ret == Z_STREAM_ERROR)
        {
            LogMessage(LOG_ERROR, "codec", "Codec::Save: compression failed");
            return false;
        }
        size_t produced = STREAM_OUT - m_z.avail_out;
        if (produced && !WriteFully(m_fd, m_packed.m_data, produced))
        {
            LogErrno("codec", "Codec::Save", errno);
            return false;
        }
        if (flush == Z_FINISH ? ret == Z_STREAM_END : m_z.avail_in == 0 && m_z.avail_out > 0)
            return true;
    }
}

bool CodecOutput::Close()
{
    if (m_failed)
        return false;
    if (m_streaming)
        return Deflate(nullptr, 0, Z_FINISH);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(std::min(12, std::max(0, m_level)));
    if (!compressor)
    {
        LogMessage(LOG_ERROR, "codec", "Codec::Save: out of memory for the compressor");
        return false;
    }
    const size_t bound = libdeflate_gzip_compress_bound(compressor, m_raw.m_size);
    size_t packed = 0;
    if (m_packed.Reserve(bound))
        packed = libdeflate_gzip_compress(compressor, m_raw.m_data, m_raw.m_size, m_packed.m_data, bound);
    libdeflate_free_compressor(compressor);
    if (!packed)
    {
        // No room for the compressed copy: stream what was gathered through
        // zlib instead, in constant memory.
        CodecBuffer whole;
        std::swap(whole.m_data, m_raw.m_data);
        std::swap(whole.m_size, m_raw.m_size);
        std::swap(whole.m_cap, m_raw.m_cap);
        free(m_packed.m_data);
        m_packed.m_data = nullptr;
        m_packed.m_cap = 0;
        if (!StartStreaming())
        {
            LogErrno("codec", "Codec::Save", errno);
            return false;
        }
        for (size_t at = 0; at < whole.m_size; at += STREAM_CHUNK)
        {
            if (!Deflate(whole.m_data + at, std::min(STREAM_CHUNK, whole.m_size - at), Z_NO_FLUSH))
                return false;
        }
        return Deflate(nullptr, 0, Z_FINISH);
    }
    if (!WriteFully(m_fd, m_packed.m_data, packed))
    {
        LogErrno("codec", "Codec::Save", errno);
        return false;
    }
    return true;
}

} // namespace octree_engine
