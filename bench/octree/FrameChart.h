#pragma once
// octree-bench's per-frame times as an SVG line chart (support/SvgChart.h).

#include <string>
#include <vector>

struct FrameColumn
{
    std::string m_name;                  // the CSV column name
    const std::vector<double>* m_values; // one value per frame; not owned
};

// Charts the time columns among `columns` (shuffle, octree walk, exact test,
// brute force, in microseconds) against the frame number; other columns are
// left out. The y axis is logarithmic when every time is positive and they
// span more than two decades. False, with a line on stderr, when the file
// cannot be written.
bool WriteFrameChart(const char* path, size_t nodes, const std::vector<FrameColumn>& columns);
