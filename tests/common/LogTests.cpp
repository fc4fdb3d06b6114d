// The library's message hook: the default handler, a handler of the user's,
// and every message of the octree and the scene nodes passing through it with
// its level and source, the stated texts word for word.

#include <octree-engine/common/Log.h>
#include <octree-engine/octree/Octree.h>
#include <octree-engine/octree/Query.h>
#include <octree-engine/scene/Node.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace octree_engine;

namespace
{

// One captured message. Source and text are copied into strings, so the record stays valid after
// the handler call that delivered it.
struct Line
{
    LogLevel level;
    std::string source, text;
};

// The user pointer must be the address of a std::vector<Line>, since the cast is unchecked. Source
// and text must not be null, because strings are built from them.
void Collect(LogLevel level, const char* source, const char* text, void* user)
{
    static_cast<std::vector<Line>*>(user)->push_back({level, source, text});
}

// Routes the library's messages into `lines` for its lifetime.
struct Hook
{
    // The handler holds the address of this member, so a Hook must not be copied or moved while
    // installed. The destructor body runs before the member is destroyed, and it restores the
    // default handler, not one that was set earlier.
    std::vector<Line> lines;
    Hook() { SetLogHandler(Collect, &lines); }
    ~Hook() { SetLogHandler(nullptr); }
};

std::string Address(const void* p)
{
    std::ostringstream s;
    s << p;
    return s.str();
}

TEST(Log, DefaultHandlerWritesTheLineToStandardError)
{
    // Null stands for the default handler. A handler left over from another test would divert the
    // messages and leave the capture empty.
    ASSERT_EQ(nullptr, GetLogHandler());
    testing::internal::CaptureStderr();
    LogMessage(LOG_WARNING, "octree", "Warning: %s %d", "text", 42);
    // The error number is passed in rather than read from errno. The expected output shows that
    // the default handler adds the newline but doesn't print the source.
    LogErrno("codec", "Codec::ReadInt", EIO);
    EXPECT_EQ("Warning: text 42\nCodec::ReadInt: " + std::string(std::strerror(EIO)) + "\n",
              testing::internal::GetCapturedStderr());
}

TEST(Log, HandlerReceivesLevelSourceTextAndUserUntilReset)
{
    std::vector<Line> lines;
    int marker = 0;
    SetLogHandler(Collect, &lines);
    void* user = nullptr;
    EXPECT_EQ(&Collect, GetLogHandler(&user));
    EXPECT_EQ(&lines, user);
    testing::internal::CaptureStderr();
    LogMessage(LOG_INFO, "scene", "n=%d", 3);
    LogErrno("geoimage", "GeoImage::Load", ENOENT);
    std::string longText(5000, 'x');
    LogMessage(LOG_ERROR, "codec", "%s", longText.c_str());
    // A user pointer given along with a null handler is dropped. Since user still holds &lines
    // from the earlier query, reading null back also proves that the query writes its output
    // argument.
    SetLogHandler(nullptr, &marker);
    EXPECT_EQ(nullptr, GetLogHandler(&user));
    EXPECT_EQ(nullptr, user) << "the default takes no user pointer";
    LogMessage(LOG_INFO, "scene", "back to standard error");
    EXPECT_EQ("back to standard error\n", testing::internal::GetCapturedStderr());
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(LOG_INFO, lines[0].level);
    EXPECT_EQ("scene", lines[0].source);
    EXPECT_EQ("n=3", lines[0].text);
    EXPECT_EQ(LOG_ERROR, lines[1].level);
    EXPECT_EQ("geoimage", lines[1].source);
    EXPECT_EQ("GeoImage::Load: " + std::string(std::strerror(ENOENT)), lines[1].text);
    EXPECT_EQ(1023u, lines[2].text.size()) << "long lines are cut, never overrun";
}

TEST(Log, AddressesAreWrittenAsTheStreamsWriteThem)
{
    int x = 0;
    EXPECT_EQ(Address(&x), LogAddress(&x).c_str());
    EXPECT_STREQ("0", LogAddress(nullptr).c_str());
}

// The octree's and the nodes' stated warnings, through a handler: nothing on
// standard error, each line with its level and source. A removal that climbs
// a deep tree keeps its lines, but only the first of each level is a warning.
TEST(Log, OctreeAndSceneMessagesGoThroughTheHandler)
{
    Octree root(nullptr);
    std::vector<Node*> nodes;
    // The positions are scattered but the same on every run: node 1 lands at (919, 729), node 2 at
    // (838, 458). The radii cycle through 1, 2 and 3.
    for (int i = 0; i < 200; ++i)
    {
        nodes.push_back(new Node());
        nodes.back()->m_pos = Vec3((float)(i * 7919 % 1000), (float)(i * 104729 % 1000), 0);
        nodes.back()->m_radius = 1 + (float)(i % 3);
        root.Insert(nodes.back());
    }
    root.Prepare();
    // The deepest leaf.
    Octree* deep = &root;
    int depth = 0;
    for (Node* n : nodes)
    {
        // Counts the parent links from the node's cell up to the root, so a node listed by the
        // root itself has depth 0.
        int d = 0;
        for (Octree* c = n->ListingCell(); c->m_parent; c = c->m_parent)
            ++d;
        if (d > depth)
            depth = d, deep = n->ListingCell();
    }
    // The removal below must climb through at least two parents, or the repeated lines per level
    // would go untested.
    ASSERT_GE(depth, 2);
    Node stranger;
    Node parent, child;

    testing::internal::CaptureStderr();
    std::vector<Line> lines;
    {
        Hook hook;
        EXPECT_FALSE(deep->Remove(&stranger));
        size_t removal = hook.lines.size();
        // Each cell below the root writes three lines and the root, having no parent to try,
        // writes just its warning. At depth 2 that makes 3 * 2 + 1 = 7 lines, 3 of them warnings.
        EXPECT_EQ(3u * depth + 1, removal);
        int warnings = 0;
        for (const Line& line : hook.lines)
        {
            EXPECT_EQ("octree", line.source);
            warnings += line.level == LOG_WARNING;
        }
        EXPECT_EQ(depth + 1, warnings) << "one warning per level tried";
        EXPECT_EQ("Warning: octree " + Address(deep) + " tried to remove node " + Address(&stranger) +
                      " which it doesn't contain",
                  hook.lines[0].text);
        EXPECT_EQ(0u, hook.lines[1].text.find("Parent says it should be in 0x"));
        EXPECT_EQ(LOG_INFO, hook.lines[1].level);
        EXPECT_EQ("Trying parent", hook.lines[2].text);

        EXPECT_FALSE(parent.RemoveChild("ghost"));
        parent.ChildMoved(&child, Vec3(0, 0, 0), 0); // never inserted
        // Copied out because the hook's own list ends with this block. Erasing the removal's lines
        // leaves the two scene messages.
        lines = hook.lines;
        lines.erase(lines.begin(), lines.begin() + (long)removal);
    }
    EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "a handler replaces standard error";
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(LOG_WARNING, lines[0].level);
    EXPECT_EQ("scene", lines[0].source);
    EXPECT_EQ("Warning: node " + Address(&parent) + " requested to remove non-child ghost", lines[0].text);
    EXPECT_EQ("Warning: node " + Address(&parent) + " couldn't find child " + Address(&child) + " in octree map",
              lines[1].text);
    for (Node* n : nodes)
        delete n;
}

} // namespace
