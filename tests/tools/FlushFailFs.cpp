// A FUSE file system for the tests: a plain pass-through of a backing
// directory, except that the Nth close of every file written through it
// fails with EIO, as a network file system reports a write it could not
// complete (NFS does so at close). The tests mount it to meet a real close
// failure: no local file system fails a close.
//
// usage: flushfail-fs BACKING MOUNTPOINT N   (runs in the foreground until unmounted)
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>

namespace
{

// Descriptor of the backing directory, which the path operations resolve names against. It and
// g_failAt are set in main before the mount and not changed afterwards.
int g_backing = -1;
int g_failAt = 1;
std::mutex g_lock;
// What Flush needs to know about one open file: whether a write was attempted, and how many closes
// have come since.
struct Handle
{
    bool written = false;
    int flushes = 0;
};
// Keyed by the backing descriptor kept in fi->fh, and guarded by g_lock.
std::unordered_map<uint64_t, Handle> g_handles;

// FUSE paths start with "/"; the backing directory takes them relative.
const char* Rel(const char* path)
{
    // The mount's root "/" has nothing after the slash and becomes ".", since an empty name would
    // not resolve.
    return path[1] ? path + 1 : ".";
}

// Turns a system call's result into what FUSE expects: a negative errno on failure, otherwise the
// value itself, so byte counts from pread and pwrite pass through. Use it directly on the call,
// before anything else can change errno.
int Result(int r)
{
    return r < 0 ? -errno : r;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi)
{
    if (fi)
        return Result(fstat((int)fi->fh, st));
    // Not following links lets a link be reported as a link; the kernel then asks ReadLink for its
    // target instead of seeing the target's attributes.
    return Result(fstatat(g_backing, Rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int ReadLink(const char* path, char* buf, size_t size)
{
    // readlinkat does not terminate the text, so one byte is held back for the zero written below.
    // A target longer than that is cut short.
    ssize_t n = readlinkat(g_backing, Rel(path), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = 0;
    return 0;
}

int MkDir(const char* path, mode_t mode)
{
    return Result(mkdirat(g_backing, Rel(path), mode));
}

int Unlink(const char* path)
{
    return Result(unlinkat(g_backing, Rel(path), 0));
}

int RmDir(const char* path)
{
    return Result(unlinkat(g_backing, Rel(path), AT_REMOVEDIR));
}

int SymLink(const char* target, const char* path)
{
    // The target is stored as given, without Rel, because it is the link's text and not a name
    // inside the backing directory.
    return Result(symlinkat(target, g_backing, Rel(path)));
}

int Rename(const char* from, const char* to, unsigned int flags)
{
    return Result(renameat2(g_backing, Rel(from), g_backing, Rel(to), flags));
}

int Link(const char* from, const char* to)
{
    return Result(linkat(g_backing, Rel(from), g_backing, Rel(to), 0));
}

int ChMod(const char* path, mode_t mode, fuse_file_info* fi)
{
    if (fi)
        return Result(fchmod((int)fi->fh, mode));
    return Result(fchmodat(g_backing, Rel(path), mode, 0));
}

int ChOwn(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi)
{
    if (fi)
        return Result(fchown((int)fi->fh, uid, gid));
    return Result(fchownat(g_backing, Rel(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int Truncate(const char* path, off_t size, fuse_file_info* fi)
{
    if (fi)
        return Result(ftruncate((int)fi->fh, size));
    int fd = openat(g_backing, Rel(path), O_WRONLY);
    if (fd < 0)
        return -errno;
    // Result reads errno here, before close has a chance to overwrite it.
    int r = Result(ftruncate(fd, size));
    close(fd);
    return r;
}

int UTimens(const char* path, const struct timespec tv[2], fuse_file_info* fi)
{
    if (fi)
        return Result(futimens((int)fi->fh, tv));
    return Result(utimensat(g_backing, Rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

void Track(fuse_file_info* fi)
{
    std::lock_guard<std::mutex> hold(g_lock);
    // Assigns a fresh record rather than relying on a missing one, because descriptor numbers are
    // reused and a new file must start with no writes and no closes counted.
    g_handles[fi->fh] = Handle();
}

int Open(const char* path, fuse_file_info* fi)
{
    int fd = openat(g_backing, Rel(path), fi->flags & ~O_NOFOLLOW);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    Track(fi);
    return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi)
{
    int fd = openat(g_backing, Rel(path), fi->flags | O_CREAT, mode);
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    Track(fi);
    return 0;
}

int Read(const char*, char* buf, size_t size, off_t at, fuse_file_info* fi)
{
    return Result((int)pread((int)fi->fh, buf, size, at));
}

int Write(const char*, const char* buf, size_t size, off_t at, fuse_file_info* fi)
{
    {
        // The lock covers only the flag and is released before the disk write. The flag is set
        // even if that write then fails.
        std::lock_guard<std::mutex> hold(g_lock);
        g_handles[fi->fh].written = true;
    }
    return Result((int)pwrite((int)fi->fh, buf, size, at));
}

// Called at every close() of a descriptor of the open file.
int Flush(const char*, fuse_file_info* fi)
{
    std::lock_guard<std::mutex> hold(g_lock);
    Handle& h = g_handles[fi->fh];
    // Closes before the first write are neither counted nor failed, so files that are only read
    // always close cleanly.
    if (!h.written)
        return 0;
    // Exactly one close fails. With N = 2 the first close after a write succeeds, the second gives
    // EIO and a third succeeds again. The data has already reached the backing file through Write,
    // so only the report is a failure.
    return ++h.flushes == g_failAt ? -EIO : 0;
}

int Release(const char*, fuse_file_info* fi)
{
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // The record goes before the descriptor is closed. In the other order, a new open could be
        // given the same number and have its fresh record erased.
        g_handles.erase(fi->fh);
    }
    close((int)fi->fh);
    return 0;
}

int FSync(const char*, int, fuse_file_info* fi)
{
    return Result(fsync((int)fi->fh));
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    int fd = openat(g_backing, Rel(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -errno;
    // On success the stream owns the descriptor and closedir closes it; only the failure path
    // closes it by hand.
    DIR* d = fdopendir(fd);
    if (!d)
    {
        close(fd);
        return -errno;
    }
    while (struct dirent* e = readdir(d))
        fill(buf, e->d_name, nullptr, 0, (fuse_fill_dir_flags)0);
    closedir(d);
    return 0;
}

int FSyncDir(const char*, int, fuse_file_info*)
{
    return Result(fsync(g_backing));
}

int Access(const char* path, int mask)
{
    return Result(faccessat(g_backing, Rel(path), mask, AT_SYMLINK_NOFOLLOW));
}

int StatFs(const char*, struct statvfs* st)
{
    return Result(fstatvfs(g_backing, st));
}

void* Init(fuse_conn_info*, fuse_config* config)
{
    // Every call reaches the file system: no caching of attributes or names.
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    // Passes on the backing files' own inode numbers, so hard links to one file show the same
    // number.
    config->use_ino = 1;
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        fprintf(stderr, "usage: %s BACKING MOUNTPOINT N\n", argv[0]);
        return 2;
    }
    // Opened before mounting, so the descriptor keeps naming the real directory even if the mount
    // comes to cover its path.
    g_backing = open(argv[1], O_RDONLY | O_DIRECTORY);
    // Text that is not a number gives 0, which the check below refuses along with negative counts.
    g_failAt = atoi(argv[3]);
    if (g_backing < 0 || g_failAt < 1)
    {
        perror(argv[1]);
        return 2;
    }
    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.readlink = ReadLink;
    ops.mkdir = MkDir;
    ops.unlink = Unlink;
    ops.rmdir = RmDir;
    ops.symlink = SymLink;
    ops.rename = Rename;
    ops.link = Link;
    ops.chmod = ChMod;
    ops.chown = ChOwn;
    ops.truncate = Truncate;
    ops.utimens = UTimens;
    ops.open = Open;
    ops.create = Create;
    ops.read = Read;
    ops.write = Write;
    ops.flush = Flush;
    ops.release = Release;
    ops.fsync = FSync;
    ops.readdir = ReadDir;
    ops.fsyncdir = FSyncDir;
    ops.access = Access;
    ops.statfs = StatFs;
    ops.init = Init;
    // Runs in the foreground (-f), serves one request at a time (-s), and has the kernel check
    // permissions from the reported owner and mode (default_permissions). The count passed below
    // is 6, leaving out the closing null.
    char* args[] = {argv[0], (char*)"-f", (char*)"-s", (char*)"-o", (char*)"default_permissions",
                    argv[2], nullptr};
    return fuse_main(6, args, &ops, nullptr);
}
