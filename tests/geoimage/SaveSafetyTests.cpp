// GeoImage::Save as a safe write (geoimage/AtomicFile.h): a failure leaves
// every target as it was, a success keeps what the target was (owner, mode,
// links) as documented, and nothing but the write's own temporary file is
// ever removed. Real failures: a file size limit, a full 1 MiB tmpfs, a
// second user; the tests that need root skip without it.
#include "TestFiles.h"

#include <octree-engine/geoimage/AtomicFile.h>
#include <octree-engine/geoimage/GeoImage.h>
#include <octree-engine/geoimage/LoadLimit.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace octree_engine;

namespace
{

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class SaveSafetyTest : public ScratchDir
{
protected:
    bool m_mounted = false;
    mode_t m_umask = 0;

    void SetUp() override
    {
        ScratchDir::SetUp();
        m_umask = umask(077); // a mode that follows the umask shows
    }
    void TearDown() override
    {
        umask(m_umask);
        if (m_mounted)
            umount2(Path("full").c_str(), MNT_DETACH);
        ScratchDir::TearDown();
    }

    // A w x h image of noise: it does not compress, so its file is about
    // 32 bytes a sample.
    static GeoImage Noise(int w, int h)
    {
        GeoImage g(h, w);
        uint32_t state = 12345;
        auto next = [&]() {
            state = state * 1664525u + 1013904223u;
            return (float)(state >> 8) / (float)(1 << 24);
        };
        for (int i = 0; i < w * h; ++i)
            g.m_pixels[i] = GeoPixel(Vec3(next(), next(), next()), Vec3(next(), next(), next()), next(), next());
        return g;
    }

    // The names in a directory, dot files included, sorted.
    static std::vector<std::string> Listing(const std::string& dir)
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str()))
        {
            while (struct dirent* e = readdir(d))
            {
                std::string name = e->d_name;
                if (name != "." && name != "..")
                    names.push_back(name);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    static struct stat Lstat(const std::string& path)
    {
        struct stat st{};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st;
    }

    static std::string ReadLink(const std::string& path)
    {
        char buf[4096];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        return n < 0 ? "" : std::string(buf, (size_t)n);
    }

    // A 1 MiB tmpfs at Path("full"); false when mounting is not permitted.
    bool MountSmallTmpfs()
    {
        mkdir(Path("full").c_str(), 0755);
        m_mounted = mount("tmpfs", Path("full").c_str(), "tmpfs", 0, "size=1M") == 0;
        return m_mounted;
    }
};

// Every kind of target, in `dir`; `name` is what Save is given.
struct Target
{
    const char* what;
    const char* name;
    std::function<void(const std::string& dir)> make;
};

std::vector<Target> Targets()
{
    const Bytes old(3000, 'o');
    return {
        {"a new name", "new.geo", [](const std::string&) {}},
        {"a regular file", "file.geo", [old](const std::string& dir) { WriteFile(dir + "/file.geo", old); }},
        {"a link to a file", "link.geo",
         [old](const std::string& dir) {
             WriteFile(dir + "/target.geo", old);
             ASSERT_EQ(symlink("target.geo", (dir + "/link.geo").c_str()), 0);
         }},
        {"a dangling link", "dangling.geo",
         [](const std::string& dir) { ASSERT_EQ(symlink("nowhere.geo", (dir + "/dangling.geo").c_str()), 0); }},
        {"a hard-linked file", "hard.geo",
         [old](const std::string& dir) {
             WriteFile(dir + "/hard.geo", old);
             ASSERT_EQ(link((dir + "/hard.geo").c_str(), (dir + "/other-name.geo").c_str()), 0);
         }},
    };
}

// What a directory holds: every name, its kind, its link text or contents,
// its inode and link count.
std::string Snapshot(const std::string& dir)
{
    std::string out;
    DIR* d = opendir(dir.c_str());
    std::vector<std::string> names;
    while (d && true)
    {
        struct dirent* e = readdir(d);
        if (!e)
            break;
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    }
    if (d)
        closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
    {
        const std::string path = dir + "/" + name;
        struct stat st{};
        lstat(path.c_str(), &st);
        out += name + " mode " + std::to_string(st.st_mode) + " inode " + std::to_string(st.st_ino) + " links " +
               std::to_string(st.st_nlink);
        if (S_ISLNK(st.st_mode))
        {
            char buf[4096];
            ssize_t n = readlink(path.c_str(), buf, sizeof buf);
            out += " -> " + std::string(buf, n < 0 ? 0 : (size_t)n);
        }
        else
        {
            Bytes b = ReadFile(path);
            out += " bytes " + std::to_string(b.size()) + " sum " +
                   std::to_string(crc32(0, b.data(), (uInt)b.size()));
        }
        out += "\n";
    }
    return out;
}

TEST_F(SaveSafetyTest, FailedSaveLeavesEveryTargetAsItWas)
{
    // Noise does not compress: 128 x 128 samples take about 350 KB, beyond a
    // 64 KiB file size limit; 256 x 256 about 1.4 MB, beyond a 1 MiB tmpfs.
    struct Failure
    {
        const char* what;
        std::string dir;
        rlim_t fileSize; // RLIM_INFINITY: none
        int side;
        std::string message;
    };
    std::vector<Failure> failures = {{"a file size limit", Path("limited"), 64 * 1024, 128, "File too large"}};
    mkdir(Path("limited").c_str(), 0755);
    if (MountSmallTmpfs())
        failures.push_back({"a full file system", Path("full"), RLIM_INFINITY, 256, "No space left on device"});
    else
        std::printf("note: no 1 MiB tmpfs (mounting needs root); the file size limit stands in\n");

    const std::vector<Target> targets = Targets();
    for (const Failure& f : failures)
    {
        const GeoImage g = Noise(f.side, f.side);
        for (size_t i = 0; i < targets.size(); ++i)
        {
            const Target& t = targets[i];
            SCOPED_TRACE(std::string(f.what) + ", " + t.what);
            const std::string dir = f.dir + "/" + std::to_string(i);
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            t.make(dir);
            const std::string before = Snapshot(dir);

            struct rlimit saved;
            getrlimit(RLIMIT_FSIZE, &saved);
            struct rlimit limit = saved;
            limit.rlim_cur = f.fileSize;
            auto previous = signal(SIGXFSZ, SIG_IGN);
            setrlimit(RLIMIT_FSIZE, &limit);
            CaptureStderr();
            bool ok = g.Save((dir + "/" + t.name).c_str(), CODEC_PYRAMID);
            std::string err = GetCapturedStderr();
            setrlimit(RLIMIT_FSIZE, &saved);
            signal(SIGXFSZ, previous);

            EXPECT_FALSE(ok);
            EXPECT_NE(err.find(f.message), std::string::npos) << err;
            EXPECT_EQ(Snapshot(dir), before);
        }
    }
}

TEST_F(SaveSafetyTest, ReplacedFileKeepsItsPermissionBitsWithoutSpecialBits)
{
    // Under a umask of 077: a mode that followed the umask would be 0600.
    const GeoImage g = Noise(4, 4);
    struct Case
    {
        mode_t before, after;
    };
    for (Case c : {Case{0604, 0604}, Case{0640, 0640}, Case{0755, 0755}, Case{0622, 0622}, Case{04755, 0755},
                   Case{02755, 0755}, Case{01666, 0666}, Case{06777, 0777}})
    {
        SCOPED_TRACE(::testing::Message() << std::oct << c.before);
        const std::string path = Path("moded.geo");
        WriteFile(path, Bytes(10, 'x'));
        ASSERT_EQ(chmod(path.c_str(), c.before), 0);
        ASSERT_TRUE(g.Save(path.c_str(), CODEC_FLAT));
        EXPECT_EQ(Lstat(path).st_mode & 07777, c.after);
        EXPECT_GT(ReadFile(path).size(), 17u);
        unlink(path.c_str());
    }
}

TEST_F(SaveSafetyTest, NewFileGetsTheModeTheUmaskLeaves)
{
    const GeoImage g = Noise(4, 4);
    for (mode_t mask : {022, 027, 0, 077})
    {
        SCOPED_TRACE(::testing::Message() << std::oct << mask);
        umask(mask);
        const std::string path = Path("new.geo");
        ASSERT_TRUE(g.Save(path.c_str(), CODEC_FLAT));
        EXPECT_EQ(Lstat(path).st_mode & 07777, 0666 & ~mask);
        unlink(path.c_str());
    }
}

TEST_F(SaveSafetyTest, LinksStayAndHardLinksAreSplit)
{
    const GeoImage g = Noise(5, 5);
    ASSERT_TRUE(g.Save(Path("reference.geo").c_str(), CODEC_PYRAMID));
    const Bytes fresh = ReadFile(Path("reference.geo"));

    // A chain of relative links into a subdirectory: both stay links, the
    // final file gets the contents.
    mkdir(Path("sub").c_str(), 0755);
    WriteFile(Path("sub/final.geo"), Bytes(5, 'o'));
    ASSERT_EQ(symlink("sub/middle.geo", Path("first.geo").c_str()), 0);
    ASSERT_EQ(symlink("final.geo", Path("sub/middle.geo").c_str()), 0);
    ASSERT_TRUE(g.Save(Path("first.geo").c_str(), CODEC_PYRAMID));
    EXPECT_EQ(ReadLink(Path("first.geo")), "sub/middle.geo");
    EXPECT_EQ(ReadLink(Path("sub/middle.geo")), "final.geo");
    EXPECT_EQ(ReadFile(Path("sub/final.geo")), fresh);
    EXPECT_EQ(Listing(Path("sub")), (std::vector<std::string>{"final.geo", "middle.geo"}));

    // A dangling link: the file appears where it points.
    ASSERT_EQ(symlink("sub/made.geo", Path("dangling.geo").c_str()), 0);
    ASSERT_TRUE(g.Save(Path("dangling.geo").c_str(), CODEC_PYRAMID));
    EXPECT_EQ(ReadLink(Path("dangling.geo")), "sub/made.geo");
    EXPECT_EQ(ReadFile(Path("sub/made.geo")), fresh);

    // A hard link is split: the name saved to gets the new file, the other
    // name keeps the old contents.
    WriteFile(Path("hard.geo"), Bytes(7, 'o'));
    ASSERT_EQ(link(Path("hard.geo").c_str(), Path("other.geo").c_str()), 0);
    ASSERT_TRUE(g.Save(Path("hard.geo").c_str(), CODEC_PYRAMID));
    EXPECT_EQ(ReadFile(Path("hard.geo")), fresh);
    EXPECT_EQ(ReadFile(Path("other.geo")), Bytes(7, 'o'));
    EXPECT_EQ(Lstat(Path("hard.geo")).st_nlink, 1u);
    EXPECT_EQ(Lstat(Path("other.geo")).st_nlink, 1u);
}

TEST_F(SaveSafetyTest, ReadOnlyTargetIsRefused)
{
    // No write bit for anyone: refused, also for root, whom a shell redirect
    // would let through.
    const GeoImage g = Noise(4, 4);
    const std::string path = Path("locked.geo");
    WriteFile(path, Bytes(9, 'k'));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const std::string before = Snapshot(m_dir);
    CaptureStderr();
    EXPECT_FALSE(g.Save(path.c_str(), CODEC_FLAT));
    EXPECT_EQ(GetCapturedStderr(), "GeoImage::Save: could not open file " + path + "\nGeoImage::Save: " + path +
                                       ": read-only file (no write permission for anyone): not replaced\n");
    EXPECT_EQ(Snapshot(m_dir), before);
}

TEST_F(SaveSafetyTest, DevicesAndPipesAreWrittenInPlace)
{
    const GeoImage g = Noise(6, 6);
    ASSERT_TRUE(g.Save(Path("reference.geo").c_str(), CODEC_FLAT));
    const Bytes fresh = ReadFile(Path("reference.geo"));

    EXPECT_TRUE(g.Save("/dev/null", CODEC_FLAT));
    EXPECT_TRUE(S_ISCHR(Lstat("/dev/null").st_mode));

    // A named pipe: its reader gets the file, and the pipe stays.
    const std::string fifo = Path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Bytes got;
    std::thread reader([&]() { got = ReadFile(fifo); });
    bool ok = g.Save(fifo.c_str(), CODEC_FLAT);
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, fresh);
    EXPECT_TRUE(S_ISFIFO(Lstat(fifo).st_mode));
    EXPECT_EQ(Listing(m_dir), (std::vector<std::string>{"pipe", "reference.geo"}));
}

TEST_F(SaveSafetyTest, OwnDescriptorsAreWrittenThroughTheDescriptor)
{
    // A descriptor the process holds, named by any of its links, is written
    // through at its position, as standard output is: a memfd keeps what it
    // held before, and a file opened to append ("geoimage ... /dev/stdout >>
    // file") gets the image after its lines, the same file, not replaced.
    const GeoImage g = Noise(6, 6);
    ASSERT_TRUE(g.Save(Path("reference.geo").c_str(), CODEC_FLAT));
    const Bytes fresh = ReadFile(Path("reference.geo"));
    const Bytes head = {'l', 'i', 'n', 'e', '\n'};

    int memfd = memfd_create("save-safety", MFD_CLOEXEC);
    ASSERT_GE(memfd, 0);
    ASSERT_EQ(write(memfd, head.data(), head.size()), (ssize_t)head.size());
    const std::string memPath = "/proc/self/fd/" + std::to_string(memfd);
    EXPECT_TRUE(g.Save(memPath.c_str(), CODEC_FLAT));
    Bytes expected = head;
    expected.insert(expected.end(), fresh.begin(), fresh.end());
    EXPECT_EQ(ReadFile(memPath), expected);
    struct stat st;
    EXPECT_NE(stat("/memfd:save-safety (deleted)", &st), 0);
    close(memfd);

    for (const char* form : {"/dev/fd/%d", "/proc/self/fd/%d", "/proc/%d/fd/%d"})
    {
        SCOPED_TRACE(form);
        const std::string file = Path("appended.geo");
        WriteFile(file, head);
        const ino_t inode = Lstat(file).st_ino;
        int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        char name[64];
        if (strstr(form, "/proc/%d"))
            snprintf(name, sizeof name, form, (int)getpid(), fd);
        else
            snprintf(name, sizeof name, form, fd);
        EXPECT_TRUE(g.Save(name, CODEC_FLAT));
        close(fd);
        EXPECT_EQ(ReadFile(file), expected);
        EXPECT_EQ(Lstat(file).st_ino, inode);
        EXPECT_EQ(Listing(m_dir), (std::vector<std::string>{"appended.geo", "reference.geo"}));
        unlink(file.c_str());
    }

    // A descriptor open only for reading is refused, and nothing is created.
    const std::string input = Path("input");
    WriteFile(input, head);
    int rd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    CaptureStderr();
    EXPECT_FALSE(g.Save(("/dev/fd/" + std::to_string(rd)).c_str(), CODEC_FLAT));
    EXPECT_NE(GetCapturedStderr().find("not open for writing"), std::string::npos);
    close(rd);
    EXPECT_EQ(ReadFile(input), head);
}

// An AtomicFile opened on `target`, with some bytes written to its temporary file.
static void OpenAndWrite(AtomicFile& file, const std::string& target)
{
    ASSERT_TRUE(file.Open(target.c_str(), "test")) << file.Error();
    ASSERT_FALSE(file.TemporaryPath().empty());
    const char text[] = "new contents";
    ASSERT_EQ(write(file.Fd(), text, sizeof text), (ssize_t)sizeof text);
}

TEST_F(SaveSafetyTest, ReplacedTemporaryFileIsNeitherCommittedNorRemoved)
{
    // Someone moves a file of theirs onto the temporary name during the
    // write: it is not renamed over the target, and neither a commit nor a
    // discard removes it.
    const std::string target = Path("target.geo");
    for (bool commit : {true, false})
    {
        SCOPED_TRACE(commit ? "commit" : "discard");
        WriteFile(target, Bytes(5, 'o'));
        AtomicFile file;
        OpenAndWrite(file, target);
        const std::string temp = file.TemporaryPath();
        WriteFile(Path("theirs"), Bytes(7, 't'));
        ASSERT_EQ(rename(Path("theirs").c_str(), temp.c_str()), 0);
        if (commit)
        {
            EXPECT_FALSE(file.Commit());
            EXPECT_EQ(std::string(file.Error()),
                      target + ": the temporary file " + temp + " was replaced by another; not written");
        }
        else
            file.Discard();
        file.Discard();
        EXPECT_EQ(ReadFile(target), Bytes(5, 'o'));
        EXPECT_EQ(ReadFile(temp), Bytes(7, 't'));
        unlink(temp.c_str());
    }
}

TEST_F(SaveSafetyTest, TargetChangedDuringTheWriteIsNotReplaced)
{
    // Each change is made between Open and Commit, as another program would
    // make it while a long write runs. The target is left as the change left
    // it, the finished output is kept under the name the message gives, and
    // no temporary file stays.
    struct Change
    {
        const char* what;
        std::function<void()> make;
        std::string cause; // in the message
        std::string keptIn; // directory of the kept output
    };
    const std::string dir = Path("out"), moved = Path("moved-out");
    const std::string target = dir + "/target.geo";
    const std::vector<Change> changes = {
        {"another file moved onto it",
         [&]() {
             WriteFile(Path("other"), Bytes(3, 'x'));
             ASSERT_EQ(rename(Path("other").c_str(), target.c_str()), 0);
         },
         "another file was moved onto " + target, dir},
        {"made 0444", [&]() { ASSERT_EQ(chmod(target.c_str(), 0444), 0); },
         "the mode of " + target + " changed from 0644 to 0444", dir},
        {"a link moved there",
         [&]() {
             ASSERT_EQ(symlink("elsewhere.geo", Path("link").c_str()), 0);
             ASSERT_EQ(rename(Path("link").c_str(), target.c_str()), 0);
         },
         "a symbolic link was put at " + target, dir},
        {"written by another", [&]() { WriteFile(target, Bytes(9, 'w')); }, target + " was written by someone else", dir},
        {"its directory renamed", [&]() { ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0); },
         "its directory " + dir + " was moved or removed", moved},
    };
    for (const Change& c : changes)
    {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        WriteFile(target, Bytes(5, 'o'));
        ASSERT_EQ(chmod(target.c_str(), 0644), 0);
        AtomicFile file;
        OpenAndWrite(file, target);
        c.make();
        // As the change left it, less the temporary file, which goes.
        std::string after;
        for (const std::string& d : {dir, moved})
            for (const std::string& name : Listing(d))
                if (name.compare(0, 12, ".target.geo.") != 0)
                    after += name + "\n";
        EXPECT_FALSE(file.Commit());
        const std::string kept = c.keptIn + "/target.geo.new";
        EXPECT_EQ(std::string(file.Error()),
                  target + ": not replaced, as " + c.cause + " during the write; the output is kept as " + kept);
        EXPECT_EQ(ReadFile(kept), Bytes({'n', 'e', 'w', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', 's', 0}));
        ASSERT_EQ(unlink(kept.c_str()), 0);
        std::string now;
        for (const std::string& d : {dir, moved})
            for (const std::string& name : Listing(d))
                now += name + "\n";
        EXPECT_EQ(now, after);
        if (access(target.c_str(), F_OK) == 0 && strcmp(c.what, "a link moved there") != 0)
        {
            EXPECT_NE(ReadFile(target), Bytes({'n', 'e', 'w', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', 's', 0}));
        }
        std::string cleanup = "rm -rf '" + dir + "' '" + moved + "'";
        ASSERT_EQ(system(cleanup.c_str()), 0);
    }

    // A new name that someone else creates meanwhile; a kept name never
    // replaces a file: the next free one is taken.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "/target.geo.new", Bytes(2, 'k'));
    AtomicFile file;
    OpenAndWrite(file, target);
    WriteFile(target, Bytes(4, 'c'));
    EXPECT_FALSE(file.Commit());
    EXPECT_EQ(std::string(file.Error()), target + ": not replaced, as " + target +
                                             " was created by someone else during the write; the output is kept as " +
                                             dir + "/target.geo.new.2");
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"target.geo", "target.geo.new", "target.geo.new.2"}));
    EXPECT_EQ(ReadFile(dir + "/target.geo.new"), Bytes(2, 'k'));
}

TEST_F(SaveSafetyTest, RetargetedDirectoryLinkIsNotFollowedAtCommit)
{
    // out -> a at the start, out -> b at the commit: the output stays in a,
    // under the name the message gives; b gets nothing.
    mkdir(Path("a").c_str(), 0755);
    mkdir(Path("b").c_str(), 0755);
    ASSERT_EQ(symlink("a", Path("out").c_str()), 0);
    const std::string target = Path("out/result.geo");
    AtomicFile file;
    OpenAndWrite(file, target);
    ASSERT_EQ(symlink("b", Path("out2").c_str()), 0);
    ASSERT_EQ(rename(Path("out2").c_str(), Path("out").c_str()), 0);
    EXPECT_FALSE(file.Commit());
    EXPECT_EQ(std::string(file.Error()), target + ": not replaced, as its directory " + Path("out") +
                                             " was replaced (another directory, or a link to one, is there now) "
                                             "during the write; the output is kept as " +
                                             Path("a") + "/result.geo.new");
    EXPECT_EQ(Listing(Path("a")), (std::vector<std::string>{"result.geo.new"}));
    EXPECT_EQ(Listing(Path("b")), (std::vector<std::string>{}));
}

// Runs `body` in a child process as `nobody`; its exit status, or -1.
template <typename F>
int AsNobody(F body)
{
    struct passwd* pw = getpwnam("nobody");
    if (!pw)
        return -1;
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
    {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(20);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(SaveSafetyTest, OwnerAndGroupAreKeptWhereTheProcessMay)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const GeoImage g = Noise(4, 4);

    // Root replaces nobody's file: it stays nobody's, and nobody can still read it.
    const std::string path = Path("theirs.geo");
    WriteFile(path, Bytes(9, 'n'));
    ASSERT_EQ(chown(path.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(g.Save(path.c_str(), CODEC_FLAT));
    struct stat st = Lstat(path);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_gid, pw->pw_gid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    EXPECT_EQ(AsNobody([&]() { return ReadFile(path).size() > 17 ? 0 : 1; }), 0);

    // A setuid root file: replaced as a plain 0755 file, still root's.
    const std::string suid = Path("suid.geo");
    WriteFile(suid, Bytes(9, 's'));
    ASSERT_EQ(chmod(suid.c_str(), 06755), 0);
    ASSERT_TRUE(g.Save(suid.c_str(), CODEC_FLAT));
    st = Lstat(suid);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(SaveSafetyTest, AnotherUsersWriteIsRefusedWhereItCannotBeSafe)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as a second user needs root";
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);

    // nobody's writable file in root's directory: replacing it needs the
    // directory, and writing in place could lose it. Refused, as it was.
    const std::string mine = Path("nobodys.geo");
    WriteFile(mine, Bytes(9, 'n'));
    ASSERT_EQ(chown(mine.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(chmod(mine.c_str(), 0644), 0);
    // Root's file that nobody may not write, in a directory nobody may write:
    // refused as a shell redirect refuses it.
    mkdir(Path("open").c_str(), 0777);
    ASSERT_EQ(chmod(Path("open").c_str(), 0777), 0);
    const std::string roots = Path("open/roots.geo");
    WriteFile(roots, Bytes(9, 'r'));
    ASSERT_EQ(chmod(roots.c_str(), 0644), 0);
    // Root's file that anyone may write, in a sticky directory anyone may
    // write (as /tmp): only its owner may rename over it.
    mkdir(Path("sticky").c_str(), 0777);
    ASSERT_EQ(chmod(Path("sticky").c_str(), 01777), 0);
    const std::string shared = Path("sticky/shared.geo");
    WriteFile(shared, Bytes(9, 's'));
    ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
    const std::string before = Snapshot(m_dir) + Snapshot(Path("open")) + Snapshot(Path("sticky"));

    const int status = AsNobody([&]() {
        const GeoImage g = Noise(4, 4);
        CaptureStderr();
        bool first = g.Save(mine.c_str(), CODEC_FLAT);
        bool second = g.Save(roots.c_str(), CODEC_FLAT);
        bool third = g.Save(shared.c_str(), CODEC_FLAT);
        std::string err = GetCapturedStderr();
        if (first || second || third)
            return 1;
        if (err.find(shared + ": cannot be replaced safely, as it belongs to another user in the sticky directory " +
                     Path("sticky") + "; nothing written: Operation not permitted") == std::string::npos)
            return 4;
        if (err.find(mine + ": cannot be replaced safely, as its directory " + m_dir +
                     " is not writable; nothing written: Permission denied") == std::string::npos)
            return 2;
        if (err.find(roots + ": Permission denied") == std::string::npos)
            return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Snapshot(m_dir) + Snapshot(Path("open")) + Snapshot(Path("sticky")), before);
}

TEST_F(SaveSafetyTest, TemporaryFilesTableRemovesOnlyWhatIsRegistered)
{
    WriteFile(Path("registered"), Bytes(1, 'r'));
    WriteFile(Path("forgotten"), Bytes(1, 'f'));
    WriteFile(Path("unrelated"), Bytes(1, 'u'));
    const int a = RegisterTemporaryFile(Path("registered").c_str());
    const int b = RegisterTemporaryFile(Path("forgotten").c_str());
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ForgetTemporaryFile(b);
    RemoveTemporaryFiles();
    ForgetTemporaryFile(a);
    EXPECT_EQ(Listing(m_dir), (std::vector<std::string>{"forgotten", "unrelated"}));
}

TEST_F(SaveSafetyTest, GroupThatCannotBeKeptGetsOnlyWhatOthersHad)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as a second user needs root";
    struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    ASSERT_NE(pw->pw_gid, 0u);
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    // nobody's file of group root, in nobody's directory: nobody may replace
    // it but not give the new file group root, which it is no member of.
    const std::string dir = Path("nobodys");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    const std::string path = dir + "/shared.geo";
    WriteFile(path, Bytes(9, 'n'));
    ASSERT_EQ(chown(path.c_str(), pw->pw_uid, 0), 0);
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);
    EXPECT_EQ(AsNobody([&]() { return Noise(4, 4).Save(path.c_str(), CODEC_FLAT) ? 0 : 1; }), 0);
    struct stat st = Lstat(path);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_gid, pw->pw_gid);
    // The writer's group reads as "others" did, not as group root did.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_GT(ReadFile(path).size(), 17u);
}

TEST_F(SaveSafetyTest, SaveThatCompressesAsItWritesFailsOnAFullDisk)
{
    // Under a limit of what Save holds at the least, the stream is
    // compressed and written piece by piece: a write that fails midway
    // fails the save, and the target stays as it was.
    if (!MountSmallTmpfs())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const GeoImage g = Noise(256, 256); // about 1.4 MB, beyond the 1 MiB tmpfs
    const std::string dir = Path("full") + "/streamed";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string path = dir + "/kept.geo";
    WriteFile(path, Bytes(3000, 'o'));
    const std::string before = Snapshot(dir);
    const size_t savedLimit = g_codecMaxBytes;
    g_codecMaxBytes = (size_t)CodecSaveBytes(CODEC_PYRAMID, 256, 256, 8, sizeof(GeoPixel));
    CaptureStderr();
    const bool ok = g.Save(path.c_str(), CODEC_PYRAMID);
    const std::string err = GetCapturedStderr();
    g_codecMaxBytes = savedLimit;
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_EQ(Snapshot(dir), before);
}

} // namespace
