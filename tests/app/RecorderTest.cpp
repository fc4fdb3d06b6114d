/*
 * Checks how recording counts frames, names images, appends control lines and writes the kept
 * frame as a PNG. The fixture points g_testRecordDir at a temporary directory and resets the
 * counters that RecordKeptFrame advances. A test first fills the block from FrameBuffer and sets
 * g_pixelsWidth and g_pixelsHeight, then calls RecordKeptFrame and looks at the files, the globals
 * and the captured standard error.
 */
#include "app/AppState.h"
#include "tests/app/TestRecordDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

TEST(Recorder, FrameCountSaturatesInsteadOfOverflowing)
{
    EXPECT_EQ(4, AddFrameCount(1, 3));
    EXPECT_EQ(-1, AddFrameCount(1, -2));
    EXPECT_EQ(5, AddFrameCount(5, 0));
    // INT_MAX - 1 + 5 does not fit in an int, so the sum stops at INT_MAX; the negative case below
    // stops at INT_MIN in the same way.
    EXPECT_EQ(INT_MAX, AddFrameCount(INT_MAX - 1, 5));
    EXPECT_EQ(INT_MAX, AddFrameCount(INT_MAX, INT_MAX));
    EXPECT_EQ(INT_MIN, AddFrameCount(INT_MIN + 1, -5));
    // Operands of opposite sign cannot overflow, so even the two extremes give their exact sum,
    // -1.
    EXPECT_EQ(-1, AddFrameCount(INT_MAX, INT_MIN));
}

TEST(Recorder, ImageNamesHaveAtLeastFourDigits)
{
    EXPECT_EQ("./2d-0000.png", FramePath("./", 0));
    EXPECT_EQ("/x y/2d-0042.png", FramePath("/x y/", 42));
    // Four digits are a minimum, not a limit: 9999 fills them and 10000 widens the name instead of
    // wrapping or being cut.
    EXPECT_EQ("d/2d-9999.png", FramePath("d/", 9999));
    EXPECT_EQ("d/2d-10000.png", FramePath("d/", 10000));
}

TEST(Recorder, ControlFileIsAppendedNeverTruncatedNorFollowed)
{
    TempDir scratch;
    const std::string& dir = scratch.m_path;
    std::string path = dir + "2d-control";
    EXPECT_TRUE(AppendControlLine(path, 1, 0));
    EXPECT_TRUE(AppendControlLine(path, -3, 7));
    EXPECT_EQ("1 0\n-3 7\n", ReadFile(path));
    EXPECT_FALSE(AppendControlLine(dir + "missing/2d-control", 1, 0));

    std::string link = dir + "link", target = dir + "target";
    FILE* victim = fopen(target.c_str(), "w");
    fputs("precious\n", victim);
    fclose(victim);
    // The link points to a file that exists and can be written, so the refusal below comes from
    // the link itself and not from a missing target.
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    EXPECT_FALSE(AppendControlLine(link, 1, 0));
    EXPECT_EQ("precious\n", ReadFile(target));
}

class RecordKeptFrameTest : public ::testing::Test
{
protected:
    TempDir m_dir;

    RecordKeptFrameTest()
    {
        // These globals outlive each test, so every test starts from image 0, a total of 0 and no
        // lost control file.
        g_testRecordDir = m_dir.m_path;
        g_frameIndex = 0;
        g_frameTotal = 0;
        g_controlLost = false;
    }
    ~RecordKeptFrameTest() override
    {
        g_testRecordDir = "./";
        // A size of 0 x 0 means that no frame is kept, so a later test does not inherit this
        // picture.
        g_pixelsWidth = g_pixelsHeight = 0;
    }

    // A 5 x 3 frame (width not a multiple of 4): red bottom row, blue top row.
    void KeepTestFrame()
    {
        unsigned char* pixels = FrameBuffer(5, 3);
        ASSERT_NE(nullptr, pixels);
        for (int y = 0; y < 3; ++y)
        {
            for (int x = 0; x < 5; ++x)
            {
                // Rows are packed without padding, 15 bytes each, bottom row first: the last
                // pixel, x = 4 and y = 2, starts at byte (2 * 5 + 4) * 3 = 42 of 45.
                unsigned char* p = pixels + (y * 5 + x) * 3;
                p[0] = y == 0 ? 255 : 0;
                // Green runs 0, 10, 20, 30, 40 across each row, so a wrong row stride shows up as
                // shifted columns.
                p[1] = (unsigned char)(x * 10);
                p[2] = y == 2 ? 255 : 0;
            }
        }
        g_pixelsWidth = 5;
        g_pixelsHeight = 3;
    }

    // Converts image `index` to a binary PPM with pngtopnm and returns its bytes, or "" when the
    // command fails, which the caller's size check then reports.
    std::string Decode(int index)
    {
        std::string png = FramePath(g_testRecordDir.c_str(), index);
        std::string ppm = g_testRecordDir + "decoded.ppm";
        std::string command = "/usr/bin/pngtopnm '" + png + "' > '" + ppm + "'";
        if (system(command.c_str()) != 0)
            return "";
        return ReadFile(ppm);
    }
};

TEST_F(RecordKeptFrameTest, ControlLinesCountMovieFramesPerImage)
{
    KeepTestFrame();
    testing::internal::CaptureStderr();
    RecordKeptFrame(1);
    RecordKeptFrame(3);
    RecordKeptFrame(0);
    std::string progress = testing::internal::GetCapturedStderr();
    // Each line holds the running total of movie frames and then the image number: 1, 1 + 3 = 4, 4
    // + 0 = 4. A count of 0 still writes an image and a line.
    EXPECT_EQ("1 0\n4 1\n4 2\n", ReadFile(g_testRecordDir + "2d-control"));
    EXPECT_EQ("Recording frame 0/1\rRecording frame 1/4\rRecording frame 2/4\r", progress);
    EXPECT_EQ(3, g_frameIndex);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0, access(FramePath(g_testRecordDir.c_str(), i).c_str(), R_OK)) << i;
}

TEST_F(RecordKeptFrameTest, ImageIsTheFrameTopRowFirst)
{
    KeepTestFrame();
    testing::internal::CaptureStderr();
    RecordKeptFrame(1);
    testing::internal::GetCapturedStderr();
    std::string ppm = Decode(0);
    const std::string header = "P6\n5 3\n255\n";
    // 5 * 3 pixels of 3 bytes make 45. The size must be asserted before the raw pointer below
    // reads that far.
    ASSERT_EQ(header.size() + 45, ppm.size());
    ASSERT_EQ(header, ppm.substr(0, header.size()));
    const unsigned char* pixels = (const unsigned char*)ppm.data() + header.size();
    for (int row = 0; row < 3; ++row)
    {
        for (int x = 0; x < 5; ++x)
        {
            const unsigned char* p = pixels + (row * 5 + x) * 3;
            EXPECT_EQ(row == 2 ? 255 : 0, p[0]) << row << "," << x; // the bottom (red) row comes last
            EXPECT_EQ(x * 10, p[1]);                                 // rows unsheared
            EXPECT_EQ(row == 0 ? 255 : 0, p[2]);
        }
    }
}

TEST_F(RecordKeptFrameTest, MissingDirectoryLosesFilesNotTheNumbering)
{
    KeepTestFrame();
    g_testRecordDir += "missing/";
    testing::internal::CaptureStderr();
    RecordKeptFrame(2);
    RecordKeptFrame(2);
    testing::internal::GetCapturedStderr();
    // Neither the images nor the control lines can be written here, yet the index and the total (2
    // + 2) advance as if they had been.
    EXPECT_EQ(2, g_frameIndex);
    EXPECT_EQ(4, g_frameTotal);
}

// A control file that cannot be written (a symbolic link, which is never
// followed; a missing directory) is said once, with its path and the reason,
// not at every frame and not never; the images are written all the same.
TEST_F(RecordKeptFrameTest, LostControlFileIsSaidOnce)
{
    struct Case
    {
        const char* name;
        const char* subdirectory; // appended to the recording directory
        bool link;                // 2d-control is a symbolic link
        const char* reason;
    };
    const Case cases[] = {
        {"symbolic link", "", true, "a symbolic link, which is not followed"},
        {"missing directory", "missing/", false, "No such file or directory"},
    };
    for (const Case& c : cases)
    {
        TempDir scratch;
        g_testRecordDir = scratch.m_path + c.subdirectory;
        g_frameIndex = g_frameTotal = 0;
        g_controlLost = false;
        std::string control = g_testRecordDir + "2d-control", target = scratch.m_path + "target";
        if (c.link)
        {
            // The temporary stream closes at the end of this statement, so the text is in the file
            // before recording starts.
            std::ofstream(target) << "precious\n";
            ASSERT_EQ(0, symlink(target.c_str(), control.c_str()));
        }
        KeepTestFrame();
        testing::internal::CaptureStderr();
        RecordKeptFrame(1);
        RecordKeptFrame(2);
        RecordKeptFrame(1);
        std::string err = testing::internal::GetCapturedStderr();
        std::string message = control + ": " + c.reason + "; the control lines of this recording are not written\n";
        size_t first = err.find(message);
        EXPECT_NE(std::string::npos, first) << c.name << ": " << err;
        // Searching from one past the first match finds only a repeat. If there was no match,
        // first + 1 wraps to 0 and the whole text is searched again.
        EXPECT_EQ(std::string::npos, err.find(message, first + 1)) << c.name << ": said more than once";
        EXPECT_TRUE(g_controlLost);
        // Only this case can hold images; in the other the directory itself does not exist.
        if (c.link)
        {
            EXPECT_EQ("precious\n", ReadFile(target));
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(0, access(FramePath(g_testRecordDir.c_str(), i).c_str(), R_OK)) << i;
        }

        // A new replay clears the flag: the next loss is said again.
        g_controlLost = false;
        testing::internal::CaptureStderr();
        RecordKeptFrame(1);
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(message)) << c.name;
    }
    g_testRecordDir = m_dir.m_path;
}

TEST_F(RecordKeptFrameTest, NoFrameKeptSaysSoAndWritesNoImage)
{
    g_pixelsWidth = g_pixelsHeight = 0;
    testing::internal::CaptureStderr();
    RecordKeptFrame(2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("RecordFrames: no copy of the frame on screen; no image 0\n")) << err;
    EXPECT_NE(0, access(FramePath(g_testRecordDir.c_str(), 0).c_str(), F_OK));
    // The control line is written and the index moves on even though image 0 was not.
    EXPECT_EQ("2 0\n", ReadFile(g_testRecordDir + "2d-control"));
    EXPECT_EQ(1, g_frameIndex);
}

TEST(Recorder, FrameBufferIsReusedAndRejectsAbsurdSizes)
{
    unsigned char* small = FrameBuffer(4, 4);
    ASSERT_NE(nullptr, small);
    size_t capacity = g_pixelsCapacity;
    // 4 x 4 pixels of 3 bytes need 48; the 2 x 2 request below needs only 12 and fits in the same
    // block.
    EXPECT_GE(capacity, 48u);
    EXPECT_EQ(small, FrameBuffer(2, 2)); // shrinking keeps the block
    EXPECT_EQ(capacity, g_pixelsCapacity);
    EXPECT_EQ(nullptr, FrameBuffer(0, 10));
    EXPECT_EQ(nullptr, FrameBuffer(10, -1));
    EXPECT_EQ(nullptr, FrameBuffer(INT_MAX, INT_MAX / 2));
    // 40000 x 1 would take only 120000 bytes, so it is the single dimension that is refused here,
    // not the total size.
    EXPECT_EQ(nullptr, FrameBuffer(40000, 1));
}
