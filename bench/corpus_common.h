// What the writers of the benchmark inputs share.
#pragma once

#include <cstdint>
#include <vector>

// A small fixed pseudo-random generator, so that every run writes the same bytes.
class Random
{
  public:
    explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::uint32_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<std::uint32_t>(state_ >> 11);
    }
    int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
    // Roughly normal, of mean 0 and standard deviation 1.
    float normal()
    {
        float sum = 0;
        for (int i = 0; i < 4; ++i)
            sum += (next() & 0xffff) / 65535.0f;
        return (sum - 2) * 1.732f;
    }

  private:
    std::uint64_t state_;
};

// w × h samples of 1 (grey) or 3 (RGB) components as a baseline JPEG file.
std::vector<unsigned char> jpeg(const unsigned char *samples, int w, int h, int components,
                                int quality);
