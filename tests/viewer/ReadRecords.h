// Every record of a dump text, as ReadDumpRecords hands them on: for tests
// that hold what the scene keeps or what the reader reads to the records.
#pragma once

#include "viewer/VisDump.h"

#include <sstream>
#include <string>
#include <vector>

inline std::vector<DumpRecord> ReadRecords(const std::string& text)
{
    std::istringstream in(text);
    std::vector<DumpRecord> records;
    ReadDumpRecords(
        DumpSource{&in,
                   [](void* c, char* buffer, unsigned long size) -> long
                   {
                       std::istream* stream = static_cast<std::istream*>(c);
                       stream->read(buffer, (std::streamsize)size);
                       return (long)stream->gcount();
                   }},
        [](void* c, const DumpRecord& r) { static_cast<std::vector<DumpRecord>*>(c)->push_back(r); }, &records);
    return records;
}
