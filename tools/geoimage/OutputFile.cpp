#include "tools/geoimage/OutputFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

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
// not it exists). False after 40 links (a loop) or a link that cannot be read.
bool FinalTarget(std::string path, std::string& target)
{
    for (int hops = 0; hops < 40; ++hops)
    {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        {
            target = path;
            return true;
        }
        std::vector<char> buf(PATH_MAX + 1);
        ssize_t n = readlink(path.c_str(), buf.data(), PATH_MAX);
        if (n < 0)
            return false;
        std::string link(buf.data(), (size_t)n);
        path = link[0] == '/' ? link : DirectoryOf(path) + "/" + link;
    }
    errno = ELOOP;
    return false;
}

} // namespace

OutputFile::~OutputFile()
{
    Discard();
}

bool OutputFile::Open(const char* path)
{
    m_path = path;
    m_target.clear();
    m_pending = false;
    if (m_path == "-")
    {
        m_write = "-";
        return true;
    }
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
    {
        if (S_ISDIR(st.st_mode))
        {
            fprintf(stderr, "geoimage: %s: %s\n", path, strerror(EISDIR));
            return false;
        }
        m_write = m_path; // a device or a pipe: written in place
        return true;
    }
    const bool exists = stat(path, &st) == 0;
    if (!FinalTarget(m_path, m_target))
    {
        fprintf(stderr, "geoimage: %s: %s\n", path, strerror(errno));
        return false;
    }
    if (exists)
        m_mode = st.st_mode & 07777;
    else
    {
        mode_t mask = umask(0);
        umask(mask);
        m_mode = 0666 & ~mask;
    }
    std::string pattern = DirectoryOf(m_target) + "/." + NameOf(m_target) + ".XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    int fd = mkstemp(buf.data());
    if (fd < 0)
    {
        fprintf(stderr, "geoimage: %s: cannot create a file beside %s: %s\n", path, m_target.c_str(),
                strerror(errno));
        return false;
    }
    close(fd);
    m_write = buf.data();
    m_pending = true;
    return true;
}

bool OutputFile::Commit()
{
    if (!m_pending)
        return true;
    if (chmod(m_write.c_str(), (mode_t)m_mode) != 0 || rename(m_write.c_str(), m_target.c_str()) != 0)
    {
        fprintf(stderr, "geoimage: %s: %s\n", m_path.c_str(), strerror(errno));
        Discard();
        return false;
    }
    m_pending = false;
    return true;
}

void OutputFile::Discard()
{
    if (!m_pending)
        return;
    m_pending = false;
    // Only the temporary file, and only while it is still a regular file.
    struct stat st;
    if (lstat(m_write.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        unlink(m_write.c_str());
}
