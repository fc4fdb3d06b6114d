#include "AtomicFile.h"

#include "../common/Log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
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
// allocation. A slot goes FREE -> CLAIMED (its name being written) -> LIVE;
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
    int dirfd = AT_FDCWD; // the name is relative to it (an absolute path otherwise)
    char path[PATH_MAX];
};
TemporarySlot g_slots[SLOTS];
static_assert(ATOMIC_INT_LOCK_FREE == 2, "signal handlers read the table's states");

int ClaimSlot(int dirfd, const std::string& name)
{
    if (name.empty() || name.size() >= PATH_MAX)
        return -1;
    for (int i = 0; i < SLOTS; ++i)
    {
        int expected = SLOT_FREE;
        if (g_slots[i].state.compare_exchange_strong(expected, SLOT_CLAIMED))
        {
            g_slots[i].dirfd = dirfd;
            memcpy(g_slots[i].path, name.c_str(), name.size() + 1);
            g_slots[i].state.store(SLOT_LIVE);
            return i;
        }
    }
    return -1;
}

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

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor of this process that `path` names as a link of /proc's
// descriptor directories (/proc/self/fd/N, /dev/fd/N, /proc/PID/fd/N,
// /proc/thread-self/fd/N), or -1. Only the directory is resolved: the
// descriptor's own link is never followed.
int OwnDescriptor(const std::string& path)
{
    const std::string name = NameOf(path);
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    char* real = realpath(DirectoryOf(path).c_str(), nullptr);
    if (!real)
        return -1;
    const std::string dir = real;
    free(real);
    const std::string proc = "/proc/" + std::to_string(getpid());
    const bool ours = dir == proc + "/fd" || (dir.compare(0, proc.size() + 6, proc + "/task/") == 0 &&
                                              dir.size() > 3 && dir.compare(dir.size() - 3, 3, "/fd") == 0);
    if (!ours)
        return -1;
    const int fd = atoi(name.c_str());
    return fcntl(fd, F_GETFL) >= 0 ? fd : -1;
}

// Follows symbolic links from `path` to a name that is not one (whether or
// not it exists), or to one of the process's own descriptors (`descriptor`
// set, else -1). False, errno set, after 40 links (a loop) or for a link
// that cannot be read.
bool FinalTarget(std::string path, std::string& target, int& descriptor)
{
    descriptor = -1;
    std::vector<char> buf(PATH_MAX + 1);
    for (int hops = 0; hops < 40; ++hops)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        {
            target = path;
            return true;
        }
        descriptor = OwnDescriptor(path);
        if (descriptor >= 0)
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

std::string Octal(mode_t mode)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%04o", (unsigned)(mode & 07777));
    return buf;
}

// The directory's path now, as the kernel knows it (it may have been
// renamed since it was opened); `fallback` where it does not say.
std::string CurrentPath(int dirfd, const std::string& fallback)
{
    char buf[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    ssize_t n = readlink(link.c_str(), buf, PATH_MAX);
    if (n <= 0 || buf[0] != '/')
        return fallback;
    return std::string(buf, (size_t)n);
}

// Six characters for a temporary name, from the kernel's random source.
std::string RandomSuffix()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6] = {};
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != (ssize_t)sizeof bytes)
    {
        // No entropy yet: the clock and the process, which O_EXCL makes safe.
        unsigned long v = (unsigned long)time(nullptr) * 2654435761u ^ (unsigned long)getpid() ^ (unsigned long)clock();
        for (unsigned char& b : bytes)
        {
            v = v * 6364136223846793005ull + 1442695040888963407ull;
            b = (unsigned char)(v >> 33);
        }
    }
    std::string s;
    for (unsigned char b : bytes)
        s += letters[b % (sizeof letters - 1)];
    return s;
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
    return ClaimSlot(AT_FDCWD, full);
}

int RegisterTemporaryFileAt(int dirfd, const char* name)
{
    return ClaimSlot(dirfd, name);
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
            unlinkat(g_slots[i].dirfd, g_slots[i].path, 0);
    }
}

bool AtomicFile::IsOurTemporary() const
{
    struct stat now;
    return fstatat(m_dirfd, m_tempname.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) &&
           now.st_dev == m_dev && now.st_ino == m_ino;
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

void AtomicFile::CloseDirectory()
{
    if (m_dirfd >= 0)
        close(m_dirfd);
    m_dirfd = -1;
}

bool AtomicFile::Open(const char* path, const char* who)
{
    Discard();
    m_path = path;
    m_who = who;
    m_target.clear();
    m_name.clear();
    m_tempname.clear();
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
    int descriptor = -1;
    if (!FinalTarget(m_path, m_target, descriptor))
        return Fail("", errno);

    if (descriptor >= 0)
    {
        // The shell opened it (">>" appends, ">" truncated it already):
        // written through it as standard output is, whatever it reaches.
        if ((fcntl(descriptor, F_GETFL) & O_ACCMODE) == O_RDONLY)
            return Fail("descriptor " + std::to_string(descriptor) + " is not open for writing", EBADF);
        m_fd = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
        if (m_fd < 0)
            return Fail("", errno);
        m_kind = DESCRIPTOR;
        return true;
    }

    // Another process's descriptor link (/proc/PID/fd/N) reads as a text
    // that names no file ("pipe:[8071]", "/memfd:x (deleted)"): when the path
    // reaches a file that the link's text does not name, there is no name to
    // replace, and the file is written in place as a shell redirect writes it.
    struct stat reached, named;
    if (m_target != m_path && stat(m_path.c_str(), &reached) == 0 &&
        (lstat(m_target.c_str(), &named) != 0 || !SameFile(named, reached)))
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
    return OpenReplacement();
}

// The target is a regular file, a new name, or something written in place
// (a device, a pipe): judged through its directory, held open from here on.
bool AtomicFile::OpenReplacement()
{
    const std::string dir = DirectoryOf(m_target);
    m_name = NameOf(m_target);
    if (m_name.empty() || m_name == "." || m_name == "..")
        return Fail("", EISDIR);
    m_dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_dirfd < 0 && errno == EACCES)
        m_dirfd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); // enough to create and rename in
    if (m_dirfd < 0 || fstat(m_dirfd, &m_dirst) != 0)
    {
        int err = errno;
        CloseDirectory();
        return Fail("cannot create a file in " + dir, err);
    }

    struct stat st;
    if (fstatat(m_dirfd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    {
        if (S_ISDIR(st.st_mode))
        {
            CloseDirectory();
            return Fail("", EISDIR);
        }
        if (!S_ISREG(st.st_mode))
        {
            // A device, a pipe: there is nothing to replace, and a shell
            // redirect writes to it as it is.
            m_fd = openat(m_dirfd, m_name.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            int err = errno;
            CloseDirectory();
            if (m_fd < 0)
                return Fail("", err);
            m_kind = IN_PLACE;
            return true;
        }
        if ((st.st_mode & 0222) == 0)
        {
            CloseDirectory();
            m_error = m_path + ": read-only file (no write permission for anyone): not replaced";
            return false;
        }
        if (faccessat(m_dirfd, m_name.c_str(), W_OK, AT_EACCESS) != 0)
        {
            int err = errno;
            CloseDirectory();
            return Fail("", err);
        }
        m_existed = true;
        m_judged = st;
        m_uid = st.st_uid;
        m_gid = st.st_gid;
        m_mode = st.st_mode & 0777; // never setuid, setgid or sticky
    }
    else if (errno != ENOENT)
    {
        int err = errno;
        CloseDirectory();
        return Fail("", err);
    }

    // In a sticky directory (/tmp) only the file's or the directory's owner
    // may rename over it: found now, before the work, not at the rename.
    if (m_existed && geteuid() != 0 && m_uid != geteuid() && (m_dirst.st_mode & S_ISVTX) &&
        m_dirst.st_uid != geteuid())
    {
        CloseDirectory();
        return Fail("cannot be replaced safely, as it belongs to another user in the sticky directory " + dir +
                        "; nothing written",
                    EPERM);
    }
    if (!CreateTemporary())
    {
        int err = errno;
        CloseDirectory();
        if (m_existed && (err == EACCES || err == EPERM))
            return Fail("cannot be replaced safely, as its directory " + dir + " is not writable; nothing written",
                        err);
        return Fail("cannot create a file in " + dir, err);
    }
    m_kind = REPLACE;
    return true;
}

// ".NAME.XXXXXX" in the held directory, created exclusively; false with
// errno set.
bool AtomicFile::CreateTemporary()
{
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const std::string name = "." + m_name + "." + RandomSuffix();
        // Signals held until the name is in the table: a handler then finds it.
        SignalsHeld held;
        m_fd = openat(m_dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0)
        {
            if (errno == EEXIST)
                continue;
            return false;
        }
        m_tempname = name;
        m_temp = DirectoryOf(m_target) + "/" + name;
        m_slot = RegisterTemporaryFileAt(m_dirfd, name.c_str());
        struct stat made;
        if (fstat(m_fd, &made) == 0)
        {
            m_dev = made.st_dev;
            m_ino = made.st_ino;
        }
        return true;
    }
    errno = EEXIST;
    return false;
}

// What became of the target since Open judged it, in words; empty when it
// is as it was: the path leads to the same directory and name, and the name
// is what it was (absent, or the same file with the same owner, group,
// mode, size and modification time).
std::string AtomicFile::TargetChange() const
{
    const std::string dir = DirectoryOf(m_target);
    std::string now;
    int descriptor = -1;
    struct stat st;
    if (!FinalTarget(m_path, now, descriptor) || descriptor >= 0 || stat(DirectoryOf(now).c_str(), &st) != 0)
        return "its directory " + dir + " was moved or removed";
    if (!SameFile(st, m_dirst))
        return DirectoryOf(now) == dir ? "its directory " + dir + " was replaced (another directory, or a link to one, is there now)"
                                       : "its link now leads to the directory " + DirectoryOf(now) + " instead of " + dir;
    if (fstatat(m_dirfd, m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return m_existed ? m_target + " was moved or removed" : NameOf(now) != m_name ? LinkChange(now) : "";
    if (!m_existed)
        return m_target + " was created by someone else";
    if (S_ISLNK(st.st_mode))
        return "a symbolic link was put at " + m_target;
    if (!S_ISREG(st.st_mode) || !SameFile(st, m_judged))
        return "another file was moved onto " + m_target;
    if ((st.st_mode & 07777) != (m_judged.st_mode & 07777))
        return "the mode of " + m_target + " changed from " + Octal(m_judged.st_mode) + " to " + Octal(st.st_mode);
    if (st.st_uid != m_judged.st_uid || st.st_gid != m_judged.st_gid)
        return "the owner or group of " + m_target + " changed";
    if (st.st_size != m_judged.st_size || st.st_mtim.tv_sec != m_judged.st_mtim.tv_sec ||
        st.st_mtim.tv_nsec != m_judged.st_mtim.tv_nsec)
        return m_target + " was written by someone else";
    return NameOf(now) != m_name ? LinkChange(now) : "";
}

std::string AtomicFile::LinkChange(const std::string& now) const
{
    return "its link now leads to " + now + " instead of " + m_target;
}

// Renames the finished temporary file to a free "NAME.new[.N]" of the held
// directory and says so in m_error; false always (the target is not
// replaced). Signals are held by the caller.
bool AtomicFile::KeepOutput(const std::string& change)
{
    m_error = m_path + ": not replaced, as " + change + " during the write";
    std::string kept;
    int err = 0;
    for (int n = 1; n < 100 && kept.empty(); ++n)
    {
        const std::string name = m_name + ".new" + (n > 1 ? "." + std::to_string(n) : "");
        // Never over an existing name: renameat2's RENAME_NOREPLACE, or a
        // link and an unlink where the file system has no such rename.
        int r = renameat2(m_dirfd, m_tempname.c_str(), m_dirfd, name.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS))
        {
            r = linkat(m_dirfd, m_tempname.c_str(), m_dirfd, name.c_str(), 0);
            if (r == 0)
                unlinkat(m_dirfd, m_tempname.c_str(), 0);
        }
        if (r == 0)
            kept = name;
        else if (errno != EEXIST)
        {
            err = errno;
            break;
        }
    }
    ForgetTemporaryFile(m_slot);
    m_slot = -1;
    if (kept.empty())
    {
        unlinkat(m_dirfd, m_tempname.c_str(), 0);
        m_error += std::string("; the output could not be kept: ") + strerror(err ? err : EEXIST);
        return false;
    }
    const std::string where = CurrentPath(m_dirfd, DirectoryOf(m_target));
    fsync(m_dirfd);
    m_error += "; the output is kept as " + where + "/" + kept;
    return false;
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
    if (m_kind == IN_PLACE || m_kind == DESCRIPTOR)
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

    bool renamed = false;
    int err = 0;
    {
        SignalsHeld held;
        // The name must still be this write's file: a directory others may
        // write can have had it replaced.
        if (!IsOurTemporary())
        {
            ForgetTemporaryFile(m_slot);
            m_slot = -1;
            m_kind = CLOSED;
            CloseDirectory();
            m_error = m_path + ": the temporary file " + m_temp + " was replaced by another; not written";
            return false;
        }
        const std::string change = TargetChange();
        if (!change.empty())
        {
            KeepOutput(change);
            m_kind = CLOSED;
            CloseDirectory();
            return false;
        }
        renamed = renameat(m_dirfd, m_tempname.c_str(), m_dirfd, m_name.c_str()) == 0;
        err = errno;
        if (renamed)
        {
            ForgetTemporaryFile(m_slot);
            m_slot = -1;
        }
    }
    if (!renamed)
    {
        Discard();
        return Fail("", err);
    }
    m_kind = CLOSED;

    // The rename is durable once the directory is: the target is already
    // replaced, so a failure here is a warning, not a failed write.
    if (fsync(m_dirfd) != 0 && errno != EINVAL)
        LogMessage(LOG_WARNING, "geoimage", "%s: %s: written, but the directory %s could not be synced: %s",
                   m_who.c_str(), m_path.c_str(), DirectoryOf(m_target).c_str(), strerror(errno));
    CloseDirectory();
    return true;
}

void AtomicFile::Discard()
{
    if (m_kind == REPLACE && !m_tempname.empty())
    {
        // Only the temporary file, and only while the name is still it.
        SignalsHeld held;
        if (IsOurTemporary())
            unlinkat(m_dirfd, m_tempname.c_str(), 0);
        ForgetTemporaryFile(m_slot);
        m_slot = -1;
    }
    if (m_fd >= 0 && m_kind != STANDARD)
        close(m_fd);
    m_fd = -1;
    CloseDirectory();
    m_kind = CLOSED;
}

} // namespace octree_engine
