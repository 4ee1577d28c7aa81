// Files to put under the picture's name: valid pictures written through
// libpng and stb, and PNG files damaged at the level of bytes and chunks.
#pragma once

#include "image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lumora::test {

// A valid 8-bit RGBA PNG of `picture`, written through libpng.
std::string png_bytes(const Image &picture, bool interlaced = false);

// A valid PNG with a palette of `colours` entries whose pixels are the
// palette indices `index(x, y)`; libpng writes the indices as given, so an
// index past the palette can be written too.
std::string palette_png_bytes(int width, int height, int colours, int (*index)(int x, int y));

// A valid PNG of one colour, `width` × `height`, written row by row so
// that very long images need no image in memory.
std::string plain_png_bytes(int width, int height);

// BMP, TGA and JPEG files of `picture`, written through stb_image_write.
std::string bmp_bytes(const Image &picture);
std::string tga_bytes(const Image &picture);
std::string jpeg_bytes(const Image &picture);

// A PNG file as its signature and chunks, to be damaged and put together
// again.
struct Chunk {
    std::string type; // four letters, such as "IHDR"
    std::string data;
    // Written instead of the data's true length and CRC when set.
    bool wrong_crc = false;
    bool has_length = false;
    std::uint32_t length = 0;
};

struct PngFile {
    std::string signature;
    std::vector<Chunk> chunks;

    static PngFile parse(const std::string &bytes);
    std::string bytes() const;

    // The first chunk of `type`; throws when there is none.
    Chunk &chunk(const std::string &type);
    void remove(const std::string &type);
};

// Big-endian 32-bit values, as PNG stores them.
void put_u32(std::string &bytes, size_t at, std::uint32_t value);

// zlib's compression of `raw`, for hand-made image data.
std::string deflate(const std::string &raw);

} // namespace lumora::test
