// Random programs of the octree fuzz target, run in every build: inserts,
// removes, moves, radius growth and shrink, ±0, NaN and infinity, every
// query in both forms, checked step by step against the reference model.
#include "../../fuzz/octree/OctreeFuzz.h"

#include <gtest/gtest.h>

#include <random>

TEST(OctreeFuzzPrograms, RandomProgramsMatchTheModel)
{
    std::mt19937 rng(12345);
    for (int program = 0; program < 400; ++program)
    {
        std::vector<uint8_t> bytes(3000);
        for (uint8_t& b : bytes)
            b = (uint8_t)rng();
        std::string failure;
        ASSERT_TRUE(octree_fuzz::Program(bytes.data(), bytes.size()).Run(failure))
            << "program " << program << ": " << failure;
    }
}

// Ordinary values only (no table entries): crowded cells that split.
TEST(OctreeFuzzPrograms, CrowdedProgramsMatchTheModel)
{
    std::mt19937 rng(777);
    for (int program = 0; program < 100; ++program)
    {
        std::vector<uint8_t> bytes(6000);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = (uint8_t)(i % 5 == 0 ? rng() : 40 + rng() % 200);
        std::string failure;
        ASSERT_TRUE(octree_fuzz::Program(bytes.data(), bytes.size()).Run(failure))
            << "program " << program << ": " << failure;
    }
}
