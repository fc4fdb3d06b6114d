#pragma once
// AtomicFile: one output file, written so that no failure, signal or crash
// costs the user what the path held before. Internal: GeoImage::Save and the
// geoimage tool write through it; not an installed header.
//
// Where the bytes go, by what the path names (symbolic links are followed to
// their final target, dangling or not):
//   "-"                    standard output, written as a stream, never closed;
//   one of the process's own descriptors (/dev/stdout, /dev/stderr,
//   /dev/fd/N, /proc/self/fd/N, /proc/PID/fd/N of this process), at any step
//   of the links:          written through that descriptor, whatever file it
//                          reaches: at its position, appending when the shell
//                          opened it with ">>", never truncated or replaced;
//   a device, a pipe, a socket or anything else that is not a regular file:
//                          written in place, as a shell redirect would;
//   another process's descriptor link whose text names no file
//                          ("pipe:[8071]", "/memfd:x (deleted)"): the file it
//                          reaches, in place (truncated first when it is a
//                          regular file), as there is no name to replace;
//   a regular file or a new name:
//                          a new temporary file ".NAME.XXXXXX" in the final
//                          target's directory, which is held open from Open
//                          to Commit: every step goes through that directory
//                          descriptor, never through its name again. Commit
//                          sets the owner and mode through the file's
//                          descriptor, fsyncs it, checks that the target is
//                          still what Open judged, renames the temporary file
//                          over it (renameat) and fsyncs the directory. Any
//                          failure before the rename removes the temporary
//                          file and nothing else, so the target, every link
//                          to it and every other name of it stay as they were.
//
// A target that changed during the write is not replaced. Open judges the
// target: the directory the path leads to, the name in it, and what that name
// is (absent, or a regular file with its inode, owner, group, mode, size and
// modification time). At Commit, when the path now leads to another directory
// or name (a directory renamed, a link on the way retargeted), or the name is
// no longer that (another file moved onto it, a link put there, its mode made
// 0444, written by someone else, created meanwhile), Commit fails saying
// what changed, and keeps the finished output in the held directory as
// "NAME.new" (or "NAME.new.2", ...: never over an existing name), which the
// message gives.
//
// What a replaced file keeps and what it does not:
//   owner and group  kept where the process may set them (root always; a user
//                    the group when a member of it); otherwise the writer's.
//                    A group that cannot be kept gets no more access than
//                    "others" had, so its members gain nothing;
//   mode             the permission bits, never setuid, setgid or sticky;
//   hard links       split: the path gets the new file, the other names keep
//                    the old contents (writing in place could lose them);
//   ACLs, xattrs     not copied.
// A new file gets 0666 less the umask, as open(O_CREAT) would give it.
// Refused, with the target left alone:
//   a target without any write permission bit (0444): it says "do not
//     change", and root, whom permissions do not stop, is refused too;
//   a target the process may not write (what a shell redirect refuses);
//   a writable file in a directory the process may not write, or another
//     user's file in a sticky directory (/tmp): the safe replacement needs
//     to rename over it, and writing in place could lose the file's
//     contents, so nothing is written.
//
// Signals: a program that wants its temporary files gone when a signal ends
// it calls RemoveTemporaryFiles from its handler; the library installs no
// handler. AtomicFile registers its temporary file (by its directory
// descriptor and name, so a renamed directory does not hide it) from creation
// to rename, and blocks signals across the checks and the rename so that a
// handler never removes the name after it has become the target.

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace octree_engine
{

class AtomicFile
{
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile(); // neither committed nor discarded: discarded

    // Prepares the output. False when it cannot be, with Error() saying why;
    // nothing was created then. `who` starts warnings Commit logs ("GeoImage::Save").
    bool Open(const char* path, const char* who);

    int Fd() const { return m_fd; }                 // write here; -1 when not open
    bool IsStandardOutput() const { return m_kind == STANDARD; }
    bool InPlace() const { return m_kind == IN_PLACE || m_kind == DESCRIPTOR; } // not replacing
    const std::string& TemporaryPath() const { return m_temp; } // empty unless replacing
    const std::string& Target() const { return m_target; }      // the final target of the links

    // Puts the written result in place (see above) and closes the descriptor
    // (standard output stays open). False when it cannot, with Error()
    // saying why; the target is then as it was, and the temporary file gone
    // or kept under the name Error() gives.
    bool Commit();

    // Closes, and removes the temporary file if this write made one and the
    // name is still that file; nothing else is ever removed. Safe to call twice.
    void Discard();

    // "PATH: cause" of the last failure.
    const char* Error() const { return m_error.c_str(); }

private:
    enum Kind
    {
        CLOSED,
        STANDARD,
        DESCRIPTOR, // a duplicate of one of the process's descriptors
        IN_PLACE,
        REPLACE,
    };
    Kind m_kind = CLOSED;
    int m_fd = -1;
    int m_dirfd = -1;         // REPLACE: the target's directory, held open
    int m_slot = -1;          // RegisterTemporaryFileAt's slot of the temporary file
    std::string m_path;       // as given
    std::string m_target;     // the final target, as a path
    std::string m_name;       // its name in m_dirfd
    std::string m_tempname;   // the temporary file's name in m_dirfd
    std::string m_temp;       // the same as a path, for messages
    std::string m_who;
    bool m_existed = false;   // the target was a regular file at Open
    struct stat m_judged{};   // it then (when m_existed)
    struct stat m_dirst{};    // the directory at Open
    uid_t m_uid = 0;          // the owner, group and mode to give the output
    gid_t m_gid = 0;
    mode_t m_mode = 0;
    dev_t m_dev = 0;          // the temporary file, as created
    ino_t m_ino = 0;
    std::string m_error;

    bool Fail(const std::string& what, int errnum);
    bool OpenReplacement();
    bool CreateTemporary();
    bool IsOurTemporary() const; // the name m_tempname is still the file created
    std::string TargetChange() const; // what changed since Open; empty: nothing
    std::string LinkChange(const std::string& now) const;
    bool KeepOutput(const std::string& change);
    void CloseDirectory();
};

// The process's table of temporary files: names that a handler of a fatal
// signal removes. Files of other kinds than AtomicFile's (a program's copy of
// its standard input) register here too.

// Registers `path` (made absolute when relative). Returns its slot, or -1
// when the table (32 entries) is full or the path too long: the file is then
// not removed by a signal.
int RegisterTemporaryFile(const char* path);

// Registers the file `name` of the directory open as `dirfd`, which must stay
// open until the slot is forgotten. Returns its slot, or -1 as above.
int RegisterTemporaryFileAt(int dirfd, const char* name);

// The file of `slot` is no longer temporary (renamed or removed); -1 is ignored.
void ForgetTemporaryFile(int slot);

// Unlinks every registered file. Async-signal-safe: for a signal handler,
// which then lets the signal take its default action.
void RemoveTemporaryFiles();

} // namespace octree_engine
