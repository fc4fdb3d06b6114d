#include "viewer/VisDump.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <zlib.h>

const double DUMP_IDENTITY[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

namespace
{

struct DumpStyle
{
    const char* m_keyword;
    DumpKind m_kind;
    bool m_box; // 16 doubles and two corners; else a centre and a radius
    float m_color[3];
    float m_linewidth;
    int m_slices, m_stacks; // spheres only
};

const DumpStyle STYLES[] = {
    {"abb", DUMP_ABB, true, {0, 1, 0}, 2, 0, 0},
    {"rej", DUMP_REJ, true, {1, 0, 0}, 2, 0, 0},
    {"node", DUMP_NODE, false, {0, 0, 0}, 2, 8, 4},
    {"ptl", DUMP_PTL, false, {0.5f, 0, 0.5f}, 1, 5, 3},
    {"tiny", DUMP_TINY, false, {0, 0.5f, 0.5f}, 1, 8, 4},
    {"bound", DUMP_BOUND, false, {0.3f, 0.3f, 0.3f}, 1, 8, 4},
};

// Longer than every keyword: a word that fills it is no keyword, and the rest
// of it is skipped without being kept.
const int WORD_CAP = 16;
// No number a program writes comes near this; a longer one counts as
// unreadable, which keeps the buffer fixed.
const int NUMBER_CAP = 400;

bool IsSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(int c)
{
    return c >= '0' && c <= '9';
}

// Formatted input over a DumpSource, with the rules of formatted stream
// input: white space is skipped before every item; a number is the longest
// prefix of sign, digits, one decimal point and one exponent; a number that
// does not convert stops the reading, after which nothing more is read. The
// bytes come in blocks: one call of the source per 64 KiB, not per byte.
class DumpReader
{
  public:
    DumpReader(const DumpSource& source, DumpStats* stats) : m_source(source), m_stats(stats) {}

    // Reads the next word: its first WORD_CAP characters into word and its
    // length, capped at WORD_CAP, into *length. A word may hold any byte but
    // white space, NUL included. False at the end of the input or once failed.
    bool ReadWord(char (&word)[WORD_CAP], int* length)
    {
        if (!SkipSpace()) return false;
        m_wordOffset = Offset();
        int n = 0;
        for (int c = Peek(); c != END && !IsSpace(c); c = Peek())
        {
            if (n < WORD_CAP) word[n++] = (char)c;
            ++m_next;
        }
        *length = n;
        return true;
    }

    // A double or a float; leaves *value untouched when the number cannot
    // be read.
    template <typename T>
    bool ReadNumber(T* value)
    {
        char text[NUMBER_CAP + 1];
        int length;
        if (!ScanNumber(text, &length)) return false;
        if (FastNumber(text, length, value)) return true;
        char* end = nullptr;
        T v;
        if constexpr (std::is_same_v<T, float>)
            v = strtof(text, &end);
        else
            v = strtod(text, &end);
        if (end == text || *end != '\0' || std::isinf(v)) return Stop();
        *value = v;
        return true;
    }

    // Where the last word read starts, in bytes from the start of the dump.
    unsigned long long WordOffset() const { return m_wordOffset; }
    // An unreadable number ended the reading (not the end of the input).
    bool Stopped() const { return m_stats->m_stopped; }

  private:
    static const int END = -1;
    static const unsigned long BLOCK = 64 * 1024;

    int Peek()
    {
        if (m_next == m_filled && !Refill()) return END;
        return (unsigned char)m_block[m_next];
    }
    void Bump()
    {
        if (m_shownLength < DUMP_STOP_WORD_CAP + 1) m_shown[m_shownLength++] = m_block[m_next];
        ++m_next;
    }
    unsigned long long Offset() const { return m_base + m_next; }

    bool Refill()
    {
        if (m_ended) return false;
        m_base += m_filled;
        m_next = m_filled = 0;
        long n = m_source.m_read(m_source.m_context, m_block, BLOCK);
        if (n <= 0)
        {
            m_ended = true;
            if (n < 0) m_stats->m_readError = true;
            return false;
        }
        m_filled = (unsigned long)n;
        return true;
    }

    bool Fail()
    {
        m_failed = true;
        return false;
    }

    // A number that does not convert: the reading ends, and the stats tell
    // where, with the word it stopped at.
    bool Stop()
    {
        for (int c = Peek(); c != END && !IsSpace(c) && m_shownLength <= DUMP_STOP_WORD_CAP; c = Peek())
            Bump();
        m_stats->m_stopped = true;
        m_stats->m_stopRecord = m_stats->m_records;
        m_stats->m_stopOffset = m_numberOffset;
        char* out = m_stats->m_stopWord;
        int shown = m_shownLength < DUMP_STOP_WORD_CAP ? m_shownLength : DUMP_STOP_WORD_CAP;
        for (int i = 0; i < shown; ++i)
        {
            unsigned char c = (unsigned char)m_shown[i];
            if (c == '"' || c == '\\')
                *out++ = '\\', *out++ = (char)c;
            else if (c > ' ' && c < 127)
                *out++ = (char)c;
            else
                out += snprintf(out, 5, "\\x%02x", c);
        }
        if (m_shownLength > DUMP_STOP_WORD_CAP) out += snprintf(out, 4, "...");
        *out = '\0';
        return Fail();
    }

    // False (and failed) when only white space is left.
    bool SkipSpace()
    {
        if (m_failed) return false;
        int c = Peek();
        while (c != END && IsSpace(c))
        {
            ++m_next;
            c = Peek();
        }
        return c != END || Fail();
    }

    // The common case, several times faster than strtod: the whole text a
    // finite number in range. Both round correctly, so where this succeeds
    // strtod gives the same value; everything else (a '+' sign, a text that
    // does not end where the number does, overflow, underflow) is left to
    // strtod and its rules.
    template <typename T>
    static bool FastNumber(const char* text, int length, T* value)
    {
        T v;
        std::from_chars_result r = std::from_chars(text, text + length, v);
        if (r.ec != std::errc() || r.ptr != text + length || !std::isfinite(v)) return false;
        *value = v;
        return true;
    }

    // Takes the characters a stream would take for a floating-point number.
    // Leading zeros collapse to one, as the stream does, so a long run of them
    // never fills the buffer. The text may still not convert ("-", "1e").
    // The characters go into text (NUL-terminated), their count into *length.
    bool ScanNumber(char (&text)[NUMBER_CAP + 1], int* length)
    {
        if (!SkipSpace()) return false;
        m_numberOffset = Offset();
        m_shownLength = 0;
        int n = 0;
        int c = Peek();
        if (c == '+' || c == '-')
        {
            text[n++] = (char)c;
            Bump();
            c = Peek();
        }
        bool mantissa = false, point = false, exponent = false;
        if (c == '0')
        {
            text[n++] = '0';
            mantissa = true;
            while (c == '0')
            {
                Bump();
                c = Peek();
            }
        }
        while (c != END)
        {
            if (IsDigit(c))
                mantissa = true;
            else if (c == '.' && !point && !exponent)
                point = true;
            else if ((c == 'e' || c == 'E') && !exponent && mantissa)
            {
                exponent = true;
                if (n == NUMBER_CAP) return Stop();
                text[n++] = 'e';
                Bump();
                c = Peek();
                if (c != '+' && c != '-') continue;
            }
            else
                break;
            if (n == NUMBER_CAP) return Stop();
            text[n++] = (char)c;
            Bump();
            c = Peek();
        }
        text[n] = '\0';
        *length = n;
        return n > 0 || Stop();
    }

    DumpSource m_source;
    DumpStats* m_stats; // not owned
    char m_block[BLOCK];
    unsigned long m_next = 0, m_filled = 0; // read position and end of the bytes in m_block
    unsigned long long m_base = 0;          // dump offset of m_block[0]
    bool m_ended = false;                   // the source gave its last byte or failed
    bool m_failed = false;                  // end of input or an unreadable number: nothing more is read
    unsigned long long m_numberOffset = 0;  // where the number being scanned starts
    unsigned long long m_wordOffset = 0;    // where the last word starts
    char m_shown[DUMP_STOP_WORD_CAP + 1];   // its first bytes, for the stop message
    int m_shownLength = 0;
};

const DumpStyle* FindStyle(const char* word, int length)
{
    for (const DumpStyle& style : STYLES)
        if (strlen(style.m_keyword) == (size_t)length && memcmp(word, style.m_keyword, length) == 0)
            return &style;
    return nullptr;
}

// Reads the numbers of a record of the given style into record (m and v; what
// is not read keeps its default: the identity, zeros). False when the input
// ended before the last of them: the record is incomplete. An unreadable
// number is no end: the record keeps its defaults from there and is complete.
bool ReadRecord(DumpReader& reader, const DumpStyle& style, DumpRecord* record, int* numbers)
{
    memcpy(record->m_matrix, DUMP_IDENTITY, sizeof DUMP_IDENTITY);
    for (float& v : record->m_values)
        v = 0;
    int read = 0;
    bool more = true;
    if (style.m_box)
        for (double& v : record->m_matrix)
            if (more && (more = reader.ReadNumber(&v))) ++read;
    int values = style.m_box ? 6 : 4;
    for (int i = 0; i < values; ++i)
        if (more && (more = reader.ReadNumber(&record->m_values[i]))) ++read;
    *numbers = read;
    return more || reader.Stopped();
}

void EmitBox(const DumpRecord& record, const DumpStyle& style, const DumpOps& ops, float* extent)
{
    const float* c = record.m_values; // A.x A.y A.z B.x B.y B.z
    ops.m_multmatrix(ops.m_context, record.m_matrix);

    float largest = c[0];
    for (int i = 0; i < 6; ++i)
        largest = c[i] > largest ? c[i] : largest;
    if (largest < DUMP_EXTENT_LIMIT && largest > *extent) *extent = largest;

    ops.m_color(ops.m_context, style.m_color[0], style.m_color[1], style.m_color[2], 1);
    ops.m_linewidth(ops.m_context, style.m_linewidth);
    const float xs[4] = {c[0], c[3], c[3], c[0]};
    const float ys[4] = {c[1], c[1], c[4], c[4]};
    for (float z : {c[2], c[5]})
    {
        ops.m_begin(ops.m_context, DUMP_LINE_LOOP);
        for (int i = 0; i < 4; ++i)
            ops.m_vertex(ops.m_context, xs[i], ys[i], z);
        ops.m_end(ops.m_context);
    }
    ops.m_begin(ops.m_context, DUMP_LINES);
    for (int i = 0; i < 4; ++i)
    {
        ops.m_vertex(ops.m_context, xs[i], ys[i], c[2]);
        ops.m_vertex(ops.m_context, xs[i], ys[i], c[5]);
    }
    ops.m_end(ops.m_context);
}

void EmitSphere(const DumpRecord& record, const DumpStyle& style, const DumpOps& ops)
{
    const float* v = record.m_values; // centre, radius
    ops.m_translate(ops.m_context, v[0], v[1], v[2]);
    ops.m_color(ops.m_context, style.m_color[0], style.m_color[1], style.m_color[2], 1);
    ops.m_linewidth(ops.m_context, style.m_linewidth);
    if (v[3] <= DUMP_MAX_RADIUS) ops.m_sphere(ops.m_context, v[3], style.m_slices, style.m_stacks);
}

long ReadStream(void* context, char* buffer, unsigned long size)
{
    std::istream* in = static_cast<std::istream*>(context);
    if (!in->good()) return in->bad() ? -1 : 0;
    in->read(buffer, (std::streamsize)size);
    if (in->bad()) return -1;
    return (long)in->gcount();
}

} // namespace

const char* DumpKeyword(DumpKind kind)
{
    return STYLES[kind].m_keyword;
}

namespace
{

// The loop both readers share: every word, every record read whole. A record
// goes to onRecord (a complete one) and every word, record or not, to
// onWord; what the reading met goes to stats.
template <class OnRecord, class OnWord>
void ReadDump(const DumpSource& source, DumpStats* stats, OnRecord onRecord, OnWord onWord)
{
    *stats = DumpStats();
    // The reader's block is 64 KiB: on the heap, not the stack.
    DumpReader* reader = new DumpReader(source, stats);
    char word[WORD_CAP];
    int length = 0;
    DumpRecord record;
    while (reader->ReadWord(word, &length))
    {
        const DumpStyle* style = FindStyle(word, length);
        if (!style)
        {
            ++stats->m_skipped;
            onWord(nullptr);
            continue;
        }
        record.m_kind = style->m_kind;
        record.m_number = stats->m_records + 1;
        record.m_offset = reader->WordOffset();
        int numbers = 0;
        ++stats->m_records;
        ++stats->m_kinds[style->m_kind];
        if (!ReadRecord(*reader, *style, &record, &numbers))
        {
            // The dump ends inside this record: its missing numbers are not
            // zeros anyone wrote, so it is left out and the end is reported.
            --stats->m_records;
            --stats->m_kinds[style->m_kind];
            stats->m_truncated = true;
            stats->m_truncatedKind = style->m_kind;
            stats->m_truncatedRecord = record.m_number;
            stats->m_truncatedOffset = record.m_offset;
            stats->m_truncatedNumbers = numbers;
            onWord(nullptr);
            break;
        }
        if (!style->m_box && record.m_values[3] > DUMP_MAX_RADIUS) ++stats->m_hidden;
        onRecord(record, *style);
        onWord(&record);
    }
    delete reader;
}

} // namespace

unsigned long EmitDump(const DumpSource& source, const DumpOps& ops, float* extent, DumpStats* stats)
{
    DumpStats local;
    if (!stats) stats = &local;
    ReadDump(
        source, stats,
        [&](const DumpRecord& record, const DumpStyle& style) {
            ops.m_push(ops.m_context);
            if (style.m_box)
                EmitBox(record, style, ops, extent);
            else
                EmitSphere(record, style, ops);
            ops.m_pop(ops.m_context);
        },
        [&](const DumpRecord* record) {
            if (!record)
            {
                // A word that draws nothing still has its push and pop.
                ops.m_push(ops.m_context);
                ops.m_pop(ops.m_context);
            }
            ops.m_worddone(ops.m_context);
        });
    return stats->m_records;
}

unsigned long ReadDumpRecords(const DumpSource& source, void (*sink)(void* context, const DumpRecord& record),
                              void* context, DumpStats* stats)
{
    DumpStats local;
    if (!stats) stats = &local;
    ReadDump(
        source, stats, [&](const DumpRecord& record, const DumpStyle&) { sink(context, record); },
        [](const DumpRecord*) {});
    return stats->m_records;
}

int DumpRecordNumbers(DumpKind kind)
{
    return STYLES[kind].m_box ? 22 : 4;
}

namespace
{

// The shortest decimal text that reads back as the same value, as the dump
// wrote it ("%.6g") wherever that is exact.
void AppendNumber(std::string* text, double v, bool isFloat)
{
    char number[40];
    for (int digits = 6; digits <= 17; ++digits)
    {
        snprintf(number, sizeof number, " %.*g", digits, v);
        if (isFloat ? strtof(number, nullptr) == (float)v : strtod(number, nullptr) == v) break;
    }
    *text += number;
}

} // namespace

std::string DumpRecordText(const DumpRecord& record)
{
    std::string text = DumpKeyword(record.m_kind);
    bool box = STYLES[record.m_kind].m_box;
    if (box)
        for (double v : record.m_matrix)
            AppendNumber(&text, v, false);
    for (int i = 0; i < (box ? 6 : 4); ++i)
        AppendNumber(&text, record.m_values[i], true);
    return text;
}

std::string DumpTruncatedLine(const char* path, const DumpStats& stats)
{
    if (!stats.m_truncated) return std::string();
    char text[160];
    snprintf(text, sizeof text,
             ": the dump ends inside record %lu (\"%s\" at byte %llu, %d of %d numbers); the record is left out",
             stats.m_truncatedRecord, DumpKeyword(stats.m_truncatedKind), stats.m_truncatedOffset,
             stats.m_truncatedNumbers, DumpRecordNumbers(stats.m_truncatedKind));
    return path + std::string(text);
}

bool DumpSphereTessellation(DumpKind kind, int* slices, int* stacks)
{
    if (STYLES[kind].m_box) return false;
    *slices = STYLES[kind].m_slices;
    *stacks = STYLES[kind].m_stacks;
    return true;
}

std::string DumpCountsLine(const DumpStats& stats)
{
    std::string line;
    char part[96];
    for (int kind = 0; kind < DUMP_KINDS; ++kind)
    {
        snprintf(part, sizeof part, "%s%s %lu", kind ? ", " : "", STYLES[kind].m_keyword,
                 stats.m_kinds[kind]);
        line += part;
    }
    snprintf(part, sizeof part, "; %lu sphere%s not drawn (radius above %g); %lu word%s skipped",
             stats.m_hidden, stats.m_hidden == 1 ? "" : "s", DUMP_MAX_RADIUS, stats.m_skipped,
             stats.m_skipped == 1 ? "" : "s");
    return line + part;
}

std::string DumpStopLine(const char* path, const DumpStats& stats)
{
    if (!stats.m_stopped) return std::string();
    char where[96];
    snprintf(where, sizeof where, ": reading stopped at record %lu, byte %llu: \"", stats.m_stopRecord,
             stats.m_stopOffset);
    return std::string(path) + where + stats.m_stopWord +
           "\" is not a number; the rest of the dump is left out";
}

unsigned long EmitDump(std::istream& in, const DumpOps& ops, float* extent, DumpStats* stats)
{
    return EmitDump(DumpSource{&in, ReadStream}, ops, extent, stats);
}

void EmitFrustum(const DumpOps& ops)
{
    const double t = std::tan(30.0 * M_PI / 180.0);
    const float distances[2] = {0.1f, 1e6f};
    const float sx[4] = {1, -1, -1, 1}, sy[4] = {1, 1, -1, -1}; // (+x,+y) (-x,+y) (-x,-y) (+x,-y)
    float corner[2][4][3];
    for (int p = 0; p < 2; ++p)
        for (int i = 0; i < 4; ++i)
        {
            double d = distances[p];
            corner[p][i][0] = (float)(sx[i] * d * t * 4.0 / 3.0);
            corner[p][i][1] = (float)(sy[i] * d * t);
            corner[p][i][2] = (float)-d;
        }

    ops.m_color(ops.m_context, 0, 0, 1, 1);
    ops.m_linewidth(ops.m_context, 4);
    for (int p = 0; p < 2; ++p)
    {
        ops.m_begin(ops.m_context, DUMP_LINE_LOOP);
        for (int i = 0; i < 4; ++i)
            ops.m_vertex(ops.m_context, corner[p][i][0], corner[p][i][1], corner[p][i][2]);
        ops.m_end(ops.m_context);
    }
    ops.m_begin(ops.m_context, DUMP_LINES);
    for (int i = 0; i < 4; ++i)
        for (int p = 0; p < 2; ++p)
            ops.m_vertex(ops.m_context, corner[p][i][0], corner[p][i][1], corner[p][i][2]);
    ops.m_end(ops.m_context);

    // Drawn last and without depth writes, so the sides tint what lies
    // behind them without hiding it.
    ops.m_translucent(ops.m_context, true);
    ops.m_color(ops.m_context, 0, 0, 1, 0.2f);
    ops.m_begin(ops.m_context, DUMP_QUAD_STRIP);
    for (int i = 0; i <= 4; ++i)
        for (int p = 0; p < 2; ++p)
            ops.m_vertex(ops.m_context, corner[p][i % 4][0], corner[p][i % 4][1], corner[p][i % 4][2]);
    ops.m_end(ops.m_context);
    ops.m_translucent(ops.m_context, false);
}

namespace
{

// One read of a compressed file: whole blocks of decompressed bytes. The
// readout follows the compressed bytes consumed.
long ReadCompressed(DumpFile* file, char* buffer, unsigned long size)
{
    gzFile gz = static_cast<gzFile>(file->m_gz);
    unsigned chunk = size > (1u << 30) ? (1u << 30) : (unsigned)size;
    int n = gzread(gz, buffer, chunk);
    if (n < 0)
    {
        int code = Z_OK;
        const char* reason = gzerror(gz, &code);
        file->m_error = code == Z_ERRNO ? errno : EIO;
        file->m_gzError = code == Z_ERRNO ? "" : reason;
        return -1;
    }
    if (n == 0)
    {
        // The end; zlib says "unexpected end of file" when the stream
        // stopped inside a member.
        int code = Z_OK;
        gzerror(gz, &code);
        file->m_cutShort = code == Z_BUF_ERROR;
    }
    long long consumed = gzoffset(gz);
    if (consumed > 0) file->m_read = (unsigned long long)consumed;
    return n;
}

long ReadFile(void* context, char* buffer, unsigned long size)
{
    DumpFile* file = static_cast<DumpFile*>(context);
    if (file->m_cancel && file->m_cancel->load()) return 0;
    ssize_t n;
    if (file->m_gz)
        n = ReadCompressed(file, buffer, size);
    else
    {
        do
            n = read(file->m_fd, buffer, size);
        while (n < 0 && errno == EINTR);
        if (n < 0)
        {
            file->m_error = errno;
            return -1;
        }
        file->m_read += (unsigned long long)n;
    }
    if (n < 0) return -1;
    if (file->m_size >= file->m_progressFrom && file->m_progress)
    {
        // Past the size the file had when it was opened, it has grown: the
        // readout stays at 100%.
        unsigned long long done = file->m_read < file->m_size ? file->m_read : file->m_size;
        int percent = (int)(done * 100 / file->m_size);
        if (percent > file->m_percent)
        {
            fprintf(file->m_progress, "Loading %s: %d%%\r", file->m_path, percent);
            fflush(file->m_progress);
            file->m_percent = percent;
        }
    }
    return (long)n;
}

} // namespace

bool DumpFile::Open(const char* path)
{
    Close();
    m_path = path;
    m_read = 0;
    m_size = 0;
    m_percent = -1;
    m_error = 0;
    m_gzError.clear();
    m_cutShort = false;
    m_fd = open(path, O_RDONLY | O_CLOEXEC);
    if (m_fd < 0) return false;
    struct stat st;
    if (fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode)) m_size = (unsigned long long)st.st_size;
    // The gzip signature, read where it stands and put back: a pipe or a
    // directory is left as it is (its read error comes with the first block).
    unsigned char magic[2];
    if (m_size >= 2 && pread(m_fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b)
    {
        int fd = dup(m_fd);
        gzFile gz = fd >= 0 ? gzdopen(fd, "rb") : nullptr;
        if (!gz)
        {
            int error = errno ? errno : ENOMEM;
            if (fd >= 0) close(fd);
            close(m_fd);
            m_fd = -1;
            errno = error;
            return false;
        }
        gzbuffer(gz, 1 << 17);
        m_gz = gz;
    }
    return true;
}

std::string DumpFile::ErrorText() const
{
    if (!m_gzError.empty()) return m_gzError;
    return strerror(m_error);
}

DumpSource DumpFile::Source()
{
    return DumpSource{this, ReadFile};
}

void DumpFile::Close()
{
    // Whatever ended the reading, the next message starts on a line of its own.
    if (m_percent >= 0 && m_progress)
    {
        fputc('\n', m_progress);
        fflush(m_progress);
    }
    m_percent = -1;
    if (m_gz) gzclose(static_cast<gzFile>(m_gz));
    m_gz = nullptr;
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}
