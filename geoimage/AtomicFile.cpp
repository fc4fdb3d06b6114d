#include "AtomicFile.h"

#include "../common/Log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace octree_engine
{

namespace
{

// --- the table of temporary files -------------------------------------------
//
// Fixed slots, so that a signal handler reads them without locks or
// allocation. A slot goes FREE -> CLAIMED (its path being written) -> LIVE;
// the handler only reads LIVE slots. std::atomic<int> is lock-free here,
// which is what makes it safe in a handler.

enum
{
    SLOT_FREE = 0,
    SLOT_CLAIMED = 1,
    SLOT_LIVE = 2,
};
const int SLOTS = 32;
struct TemporarySlot
{
    std::atomic<int> state{SLOT_FREE};
    char path[PATH_MAX];
};
TemporarySlot g_slots[SLOTS];
static_assert(ATOMIC_INT_LOCK_FREE == 2, "signal handlers read the table's states");

// Blocks every signal a program may catch while a name changes meaning (the
// temporary file becomes the target, or goes): a handler must not remove it
// halfway. Restores the previous mask when it goes.
class SignalsHeld
{
public:
    SignalsHeld()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &m_saved);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &m_saved, nullptr); }

private:
    sigset_t m_saved;
};

std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links from `path` to a name that is not one (whether or
// not it exists). False, errno set, after 40 links (a loop) or for a link
// that cannot be read.
bool FinalTarget(std::string path, std::string& target)
{
    std::vector<char> buf(PATH_MAX + 1);
    for (int hops = 0; hops < 40; ++hops)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        {
            target = path;
            return true;
        }
        ssize_t n = readlink(path.c_str(), buf.data(), PATH_MAX);
        if (n < 0)
            return false;
        std::string link(buf.data(), (size_t)n);
        path = !link.empty() && link[0] == '/' ? link : DirectoryOf(path) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

// The process's umask, read without changing it (umask() would, for a
// moment, for every thread); the umask() pair where /proc does not say.
mode_t CurrentUmask()
{
    if (FILE* f = fopen("/proc/self/status", "re"))
    {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && fgets(line, sizeof line, f))
            found = sscanf(line, "Umask: %o", &mask) == 1;
        fclose(f);
        if (found)
            return (mode_t)mask;
    }
    mode_t mask = umask(022);
    umask(mask);
    return mask;
}

} // namespace

int RegisterTemporaryFile(const char* path)
{
    std::string full = path;
    if (full.empty())
        return -1;
    if (full[0] != '/')
    {
        // A handler cannot know the working directory the name meant.
        std::vector<char> cwd(PATH_MAX);
        if (!getcwd(cwd.data(), cwd.size()))
            return -1;
        full = std::string(cwd.data()) + "/" + full;
    }
    if (full.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < SLOTS; ++i)
    {
        int expected = SLOT_FREE;
        if (g_slots[i].state.compare_exchange_strong(expected, SLOT_CLAIMED))
        {
            memcpy(g_slots[i].path, full.c_str(), full.size() + 1);
            g_slots[i].state.store(SLOT_LIVE);
            return i;
        }
    }
    return -1;
}

void ForgetTemporaryFile(int slot)
{
    if (slot >= 0 && slot < SLOTS)
        g_slots[slot].state.store(SLOT_FREE);
}

void RemoveTemporaryFiles()
{
    for (int i = 0; i < SLOTS; ++i)
    {
        if (g_slots[i].state.load() == SLOT_LIVE)
            unlink(g_slots[i].path);
    }
}

bool AtomicFile::IsOurTemporary() const
{
    struct stat now;
    return lstat(m_temp.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == m_dev && now.st_ino == m_ino;
}

AtomicFile::~AtomicFile()
{
    Discard();
}

bool AtomicFile::Fail(const std::string& what, int errnum)
{
    m_error = m_path + ": " + what + (what.empty() ? "" : ": ") + strerror(errnum);
    return false;
}

bool AtomicFile::Open(const char* path, const char* who)
{
    Discard();
    m_path = path;
    m_who = who;
    m_target.clear();
    m_temp.clear();
    m_error.clear();
    m_existed = false;
    if (m_path == "-")
    {
        m_kind = STANDARD;
        m_fd = STDOUT_FILENO;
        return true;
    }
    if (m_path.empty())
        return Fail("", ENOENT);
    if (!FinalTarget(m_path, m_target))
        return Fail("", errno);

    struct stat st;
    // A descriptor's link (/proc/self/fd/N, /dev/stdout) reads as a text that
    // names no file ("pipe:[8071]", "/memfd:x (deleted)"): when the path
    // reaches a file that the link's text does not name, there is no name to
    // replace, and the file is written in place as a shell redirect writes it.
    struct stat reached, named;
    if (m_target != m_path && stat(m_path.c_str(), &reached) == 0 &&
        (lstat(m_target.c_str(), &named) != 0 || named.st_dev != reached.st_dev || named.st_ino != reached.st_ino))
    {
        if (S_ISDIR(reached.st_mode))
            return Fail("", EISDIR);
        m_target = m_path;
        m_fd = open(m_path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | (S_ISREG(reached.st_mode) ? O_TRUNC : 0));
        if (m_fd < 0)
            return Fail("", errno);
        m_kind = IN_PLACE;
        return true;
    }
    if (lstat(m_target.c_str(), &st) == 0)
    {
        if (S_ISDIR(st.st_mode))
            return Fail("", EISDIR);
        if (!S_ISREG(st.st_mode))
        {
            // A device, a pipe: there is nothing to replace, and a shell
            // redirect writes to it as it is.
            m_fd = open(m_target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (m_fd < 0)
                return Fail("", errno);
            m_kind = IN_PLACE;
            return true;
        }
        if ((st.st_mode & 0222) == 0)
        {
            m_error = m_path + ": read-only file (no write permission for anyone): not replaced";
            return false;
        }
        if (faccessat(AT_FDCWD, m_target.c_str(), W_OK, AT_EACCESS) != 0)
            return Fail("", errno);
        m_existed = true;
        m_uid = st.st_uid;
        m_gid = st.st_gid;
        m_mode = st.st_mode & 0777; // never setuid, setgid or sticky
    }
    else if (errno != ENOENT)
        return Fail("", errno);

    const std::string dir = DirectoryOf(m_target);
    // In a sticky directory (/tmp) only the file's or the directory's owner
    // may rename over it: found now, before the work, not at the rename.
    struct stat dirst;
    if (m_existed && geteuid() != 0 && m_uid != geteuid() && stat(dir.c_str(), &dirst) == 0 &&
        (dirst.st_mode & S_ISVTX) && dirst.st_uid != geteuid())
        return Fail("cannot be replaced safely, as it belongs to another user in the sticky directory " + dir +
                        "; nothing written",
                    EPERM);
    std::string pattern = dir + "/." + NameOf(m_target) + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    // Signals held until the name is in the table: a handler then finds it.
    {
        SignalsHeld held;
        m_fd = mkostemp(buf.data(), O_CLOEXEC);
        if (m_fd >= 0)
        {
            m_temp = buf.data();
            m_slot = RegisterTemporaryFile(m_temp.c_str());
            struct stat made;
            if (fstat(m_fd, &made) == 0)
            {
                m_dev = made.st_dev;
                m_ino = made.st_ino;
            }
        }
    }
    if (m_fd < 0)
    {
        int err = errno;
        if (m_existed && (err == EACCES || err == EPERM))
            return Fail("cannot be replaced safely, as its directory " + dir +
                            " is not writable; nothing written",
                        err);
        return Fail("cannot create a file in " + dir, err);
    }
    m_kind = REPLACE;
    return true;
}

bool AtomicFile::Commit()
{
    if (m_kind == CLOSED)
        return Fail("", EBADF);
    if (m_kind == STANDARD)
    {
        m_kind = CLOSED;
        m_fd = -1;
        return true;
    }
    if (m_kind == IN_PLACE)
    {
        // A device or a pipe may not support fsync; a close that fails is
        // a write that failed.
        int fd = m_fd;
        m_fd = -1;
        m_kind = CLOSED;
        if (close(fd) != 0)
            return Fail("", errno);
        return true;
    }

    // Owner and group first: fchown clears setuid bits, and the mode is
    // set after it.
    mode_t mode;
    if (m_existed)
    {
        if (fchown(m_fd, m_uid, m_gid) != 0)
        {
            if (fchown(m_fd, (uid_t)-1, m_gid) != 0)
            {
                // The writer's group: give it no more than "others" had.
                m_mode = (m_mode & ~(mode_t)070) | ((m_mode & 07) << 3);
            }
        }
        mode = m_mode;
    }
    else
        mode = 0666 & ~CurrentUmask();

    if (fchmod(m_fd, mode) != 0 || fsync(m_fd) != 0)
    {
        int err = errno;
        Discard();
        return Fail("", err);
    }
    int fd = m_fd;
    m_fd = -1;
    if (close(fd) != 0)
    {
        int err = errno;
        Discard();
        return Fail("", err);
    }

    // The name must still be this write's file: a directory others may
    // write can have had it replaced.
    if (!IsOurTemporary())
    {
        m_kind = CLOSED;
        ForgetTemporaryFile(m_slot);
        m_slot = -1;
        m_error = m_path + ": the temporary file " + m_temp + " was replaced by another; not written";
        return false;
    }
    int renamed, err;
    {
        SignalsHeld held;
        renamed = rename(m_temp.c_str(), m_target.c_str());
        err = errno;
        if (renamed == 0)
        {
            ForgetTemporaryFile(m_slot);
            m_slot = -1;
        }
    }
    if (renamed != 0)
    {
        Discard();
        return Fail("", err);
    }
    m_kind = CLOSED;

    // The rename is durable once the directory is: the target is already
    // replaced, so a failure here is a warning, not a failed write.
    const std::string dir = DirectoryOf(m_target);
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0 || (fsync(dirfd) != 0 && errno != EINVAL))
        LogMessage(LOG_WARNING, "geoimage", "%s: %s: written, but the directory %s could not be synced: %s",
                   m_who.c_str(), m_path.c_str(), dir.c_str(), strerror(errno));
    if (dirfd >= 0)
        close(dirfd);
    return true;
}

void AtomicFile::Discard()
{
    if (m_kind == REPLACE && !m_temp.empty())
    {
        // Only the temporary file, and only while the name is still it.
        SignalsHeld held;
        if (IsOurTemporary())
            unlink(m_temp.c_str());
        ForgetTemporaryFile(m_slot);
        m_slot = -1;
    }
    if (m_fd >= 0 && m_kind != STANDARD)
        close(m_fd);
    m_fd = -1;
    m_kind = CLOSED;
}

} // namespace octree_engine
