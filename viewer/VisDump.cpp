#include "viewer/VisDump.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <streambuf>

namespace
{

struct DumpStyle
{
    const char* m_keyword;
    bool m_box; // 16 doubles and two corners; else a centre and a radius
    float m_color[3];
    float m_linewidth;
    int m_slices, m_stacks; // spheres only
};

const DumpStyle STYLES[] = {
    {"abb", true, {0, 1, 0}, 2, 0, 0},         {"rej", true, {1, 0, 0}, 2, 0, 0},
    {"node", false, {0, 0, 0}, 2, 8, 4},       {"ptl", false, {0.5f, 0, 0.5f}, 1, 5, 3},
    {"tiny", false, {0, 0.5f, 0.5f}, 1, 8, 4}, {"bound", false, {0.3f, 0.3f, 0.3f}, 1, 8, 4},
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

// Formatted input over a stream buffer, with the stream's rules: white space
// is skipped before every item; a number is the longest prefix of sign,
// digits, one decimal point and one exponent; a number that does not convert
// sets the failed state, after which nothing more is read.
class DumpReader
{
  public:
    explicit DumpReader(std::istream& in) : m_buf(in.rdbuf()), m_failed(!in.good() || !m_buf) {}

    // Reads the next word: its first WORD_CAP characters into word and its
    // length, capped at WORD_CAP, into *length. A word may hold any byte but
    // white space, NUL included. False at the end of the input or once failed.
    bool ReadWord(char (&word)[WORD_CAP], int* length)
    {
        if (!SkipSpace()) return false;
        int n = 0;
        for (int c = Peek(); c != EOF_ && !IsSpace(c); c = Peek())
        {
            if (n < WORD_CAP) word[n++] = (char)c;
            Bump();
        }
        *length = n;
        return true;
    }

    // Leaves *value untouched when the number cannot be read.
    bool ReadDouble(double* value)
    {
        char text[NUMBER_CAP + 1];
        if (!ScanNumber(text)) return false;
        char* end = nullptr;
        double v = strtod(text, &end);
        if (end == text || *end != '\0' || std::isinf(v)) return Fail();
        *value = v;
        return true;
    }

    bool ReadFloat(float* value)
    {
        char text[NUMBER_CAP + 1];
        if (!ScanNumber(text)) return false;
        char* end = nullptr;
        float v = strtof(text, &end);
        if (end == text || *end != '\0' || std::isinf(v)) return Fail();
        *value = v;
        return true;
    }

  private:
    static const int EOF_ = std::char_traits<char>::eof();

    int Peek() { return m_buf->sgetc(); }
    void Bump() { m_buf->sbumpc(); }
    bool Fail()
    {
        m_failed = true;
        return false;
    }

    // False (and failed) when only white space is left.
    bool SkipSpace()
    {
        if (m_failed) return false;
        int c = Peek();
        while (c != EOF_ && IsSpace(c))
        {
            Bump();
            c = Peek();
        }
        return c != EOF_ || Fail();
    }

    // Takes the characters a stream would take for a floating-point number.
    // Leading zeros collapse to one, as the stream does, so a long run of them
    // never fills the buffer. The text may still not convert ("-", "1e").
    bool ScanNumber(char (&text)[NUMBER_CAP + 1])
    {
        if (!SkipSpace()) return false;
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
        while (c != EOF_)
        {
            if (IsDigit(c))
                mantissa = true;
            else if (c == '.' && !point && !exponent)
                point = true;
            else if ((c == 'e' || c == 'E') && !exponent && mantissa)
            {
                exponent = true;
                if (n == NUMBER_CAP) return Fail();
                text[n++] = 'e';
                Bump();
                c = Peek();
                if (c != '+' && c != '-') continue;
            }
            else
                break;
            if (n == NUMBER_CAP) return Fail();
            text[n++] = (char)c;
            Bump();
            c = Peek();
        }
        text[n] = '\0';
        return n > 0 || Fail();
    }

    std::streambuf* m_buf; // the stream's buffer; not owned
    bool m_failed;
};

const DumpStyle* FindStyle(const char* word, int length)
{
    for (const DumpStyle& style : STYLES)
        if (strlen(style.m_keyword) == (size_t)length && memcmp(word, style.m_keyword, length) == 0)
            return &style;
    return nullptr;
}

void EmitBox(DumpReader& reader, const DumpStyle& style, const DumpOps& ops, float* extent)
{
    double m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float c[6] = {0, 0, 0, 0, 0, 0}; // A.x A.y A.z B.x B.y B.z
    for (double& v : m)
        reader.ReadDouble(&v);
    for (float& v : c)
        reader.ReadFloat(&v);
    ops.m_multmatrix(ops.m_context, m);

    float largest = c[0];
    for (float v : c)
        largest = v > largest ? v : largest;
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

void EmitSphere(DumpReader& reader, const DumpStyle& style, const DumpOps& ops)
{
    float v[4] = {0, 0, 0, 0}; // centre, radius
    for (float& f : v)
        reader.ReadFloat(&f);
    ops.m_translate(ops.m_context, v[0], v[1], v[2]);
    ops.m_color(ops.m_context, style.m_color[0], style.m_color[1], style.m_color[2], 1);
    ops.m_linewidth(ops.m_context, style.m_linewidth);
    if (v[3] <= DUMP_MAX_RADIUS) ops.m_sphere(ops.m_context, v[3], style.m_slices, style.m_stacks);
}

} // namespace

unsigned long EmitDump(std::istream& in, const DumpOps& ops, float* extent)
{
    DumpReader reader(in);
    unsigned long count = 0;
    char word[WORD_CAP];
    int length = 0;
    while (reader.ReadWord(word, &length))
    {
        ops.m_push(ops.m_context);
        if (const DumpStyle* style = FindStyle(word, length))
        {
            ++count;
            if (style->m_box)
                EmitBox(reader, *style, ops, extent);
            else
                EmitSphere(reader, *style, ops);
        }
        ops.m_pop(ops.m_context);
        ops.m_worddone(ops.m_context);
    }
    return count;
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
