#pragma once
// AtomicFile: one output file, written so that no failure, signal or crash
// costs the user what the path held before. Internal: GeoImage::Save and the
// geoimage tool write through it; not an installed header.
//
// Where the bytes go, by what the path names (symbolic links are followed to
// their final target, dangling or not):
//   "-"                    standard output, written as a stream, never closed;
//   a device, a pipe, a socket or anything else that is not a regular file:
//                          written in place, as a shell redirect would;
//   a descriptor's link (/proc/self/fd/N, /dev/stdout) whose text names no
//                          file ("pipe:[8071]", "/memfd:x (deleted)"): the
//                          file it reaches, in place (truncated first when it
//                          is a regular file), as there is no name to replace;
//   a regular file or a new name:
//                          a new temporary file ".NAME.XXXXXX" beside the
//                          final target, written through the descriptor
//                          mkstemp gave. Commit sets its owner and mode
//                          through that descriptor, fsyncs it, renames it over
//                          the target and fsyncs the directory; any failure
//                          before the rename removes the temporary file and
//                          nothing else, so the target, every link to it and
//                          every other name of it stay as they were.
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
// handler. AtomicFile registers its temporary file from creation to rename,
// and blocks signals across the rename so that a handler never removes the
// name after it has become the target.

#include <string>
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
    bool InPlace() const { return m_kind == IN_PLACE; } // a device, a pipe, a descriptor's link
    const std::string& TemporaryPath() const { return m_temp; } // empty unless replacing
    const std::string& Target() const { return m_target; }      // the final target of the links

    // Puts the written result in place (see above) and closes the descriptor
    // (standard output stays open). False when it cannot, with Error()
    // saying why; the temporary file is then gone and the target as it was.
    bool Commit();

    // Closes, and removes the temporary file if this write made one; nothing
    // else is ever removed. Safe to call twice.
    void Discard();

    // "PATH: cause" of the last failure.
    const char* Error() const { return m_error.c_str(); }

private:
    enum Kind
    {
        CLOSED,
        STANDARD,
        IN_PLACE,
        REPLACE,
    };
    Kind m_kind = CLOSED;
    int m_fd = -1;
    int m_slot = -1;          // RegisterTemporaryFile's slot of m_temp
    std::string m_path;       // as given
    std::string m_target;     // the final target
    std::string m_temp;       // the temporary file
    std::string m_who;
    bool m_existed = false;   // the target is a regular file now
    uid_t m_uid = 0;          // its owner, group and mode
    gid_t m_gid = 0;
    mode_t m_mode = 0;
    dev_t m_dev = 0;          // the temporary file, as mkstemp made it
    ino_t m_ino = 0;
    std::string m_error;

    bool Fail(const std::string& what, int errnum);
    bool IsOurTemporary() const; // the name m_temp is still the file mkstemp made
};

// The process's table of temporary files: names that a handler of a fatal
// signal removes. Files of other kinds than AtomicFile's (a program's copy of
// its standard input) register here too.

// Registers `path` (made absolute when relative). Returns its slot, or -1
// when the table (32 entries) is full or the path too long: the file is then
// not removed by a signal.
int RegisterTemporaryFile(const char* path);

// The file of `slot` is no longer temporary (renamed or removed); -1 is ignored.
void ForgetTemporaryFile(int slot);

// Unlinks every registered file. Async-signal-safe: for a signal handler,
// which then lets the signal take its default action.
void RemoveTemporaryFiles();

} // namespace octree_engine
