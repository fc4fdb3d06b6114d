#pragma once
// OutputFile: where the geoimage tool writes a height map, through the
// engine's safe write (geoimage/AtomicFile.h, which GeoImage::Save uses for
// GeoImage outputs): "-" is standard output; a descriptor the shell opened
// (/dev/stdout, /dev/fd/N) is written through; a device or a pipe is
// written in place; anything else is written to a temporary file beside the
// final target of any link, which replaces the target only once it is whole
// and synced, and only if the target did not change meanwhile. A failed
// write removes that temporary file and nothing else. Messages go to stderr
// as "geoimage: PATH: cause".

#include <octree-engine/geoimage/AtomicFile.h>

#include <cstdio>

class OutputFile
{
public:
    // Prepares the output; false (reported) when it cannot be.
    bool Open(const char* path);

    // A stdio stream on the output: stdout for "-", otherwise a stream on a
    // duplicate of the descriptor the write owns. Null (reported) when it
    // cannot be had. Finish closes it.
    FILE* Stream();

    // Flushes and closes the stream, and puts the result in place when `ok`.
    // False, reported with the cause ("could not be written: No space left
    // on device"), when anything failed; the target is then as it was.
    // `failure` is the errno of a failure the caller met (0: none known).
    bool Finish(bool ok, int failure = 0);

private:
    octree_engine::AtomicFile m_file;
    FILE* m_stream = nullptr;
    std::string m_path;
};
