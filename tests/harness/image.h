// RGBA images: test pictures, captured frames, and their comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lumora::test {

struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;
    bool operator==(const Rgba &other) const
    {
        return r == other.r && g == other.g && b == other.b && a == other.a;
    }
};

std::ostream &operator<<(std::ostream &out, const Rgba &c);

inline constexpr Rgba kWhite{255, 255, 255, 255};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<Rgba> pixels;

    Image() = default;
    Image(int w, int h, Rgba fill);
    Rgba &at(int x, int y);
    const Rgba &at(int x, int y) const;
};

// Writes `image` as an 8-bit RGBA PNG through libpng.
void write_png(const std::string &path, const Image &image);
// Reads a PNG file of any kind into 8-bit RGBA through libpng.
Image read_png(const std::string &path);

// An opaque test picture: a plain body with a distinct colour in each
// corner pixel, so that a shift, a flip or a scale shows at once.
Image corner_picture(int width, int height);

// What the window shows: white, with `picture` drawn unscaled at (x, y)
// and cut off at the window's edges. Transparent picture pixels leave the
// white showing.
Image expected_frame(int width, int height, const Image &picture, int x, int y);

// Compares two frames pixel by pixel. On a difference it names the first
// wrong (x, y) with the expected and actual colour, and saves both frames
// as PNG files named after `name` in the artifact directory.
testing::AssertionResult same_frame(const Image &expected, const Image &actual,
                                    const std::string &name);

// Where failing tests leave their frames and logs.
std::string artifact_dir();

// A file in the artifact directory named after the running test and `name`.
std::string artifact_path(const std::string &name);

} // namespace lumora::test
