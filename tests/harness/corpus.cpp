/*
 * Builds image files as byte strings in memory and takes PNG files apart so that they can be
 * altered and put together again. The PNG writers share one libpng wrapper that collects the
 * output in a string, and the stb writers collect theirs through a callback of their own. To
 * damage a PNG, pass its bytes to `PngFile::parse`, change the chunks, then call `PngFile::bytes`,
 * which works out lengths and CRCs afresh unless a chunk asks for wrong ones.
 */
#include "corpus.h"

#include <png.h>
#include <stb/stb_image_write.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace lumora::test {

namespace {

// The I/O pointer is the `std::string` that `write_with_libpng` hands to `png_set_write_fn`.
void append(png_structp png, png_bytep data, png_size_t length)
{
    static_cast<std::string *>(png_get_io_ptr(png))
        ->append(reinterpret_cast<const char *>(data), length);
}

// Has to exist even though it does nothing: given a null flush function, libpng falls back to its
// own, which treats the I/O pointer as a `FILE *`.
void no_flush(png_structp /*png*/) {}

// Runs `body` between libpng's set-up and clean-up of a writer to memory.
template <typename Body> std::string write_with_libpng(Body body)
{
    // Declared before the `setjmp` and outlives the writer, which keeps a pointer to it.
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // A libpng error in `body` or in the calls below jumps back to this `setjmp`, which then
    // returns non-zero, so set-up and write failures share one clean-up and one exception.
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng failed to write a test picture");
    }
    png_set_write_fn(png, &out, append, no_flush);
    // `body` must write the header and every row, since `png_write_end` only finishes the file.
    body(png, info);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

void append_stb(void *context, void *data, int size)
{
    static_cast<std::string *>(context)->append(static_cast<const char *>(data),
                                                static_cast<size_t>(size));
}

std::string u32(std::uint32_t value)
{
    std::string bytes(4, '\0');
    put_u32(bytes, 0, value);
    return bytes;
}

std::uint32_t get_u32(const std::string &bytes, size_t at)
{
    std::uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    }
    return value;
}

} // namespace

std::string png_bytes(const Image &picture, bool interlaced)
{
    return write_with_libpng([&](png_structp png, png_infop info) {
        png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width),
                     static_cast<png_uint_32>(picture.height), 8, PNG_COLOR_TYPE_RGBA,
                     interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        // The row pointers lead straight into the pixels of `picture`, so each row must be tightly
        // packed as R, G, B, A bytes. The `const_cast` only satisfies libpng's signature.
        std::vector<png_bytep> rows;
        for (int y = 0; y < picture.height; ++y) {
            rows.push_back(reinterpret_cast<png_bytep>(const_cast<Rgba *>(&picture.at(0, y))));
        }
        // Takes the whole picture at once because Adam7 needs several passes over the rows, which
        // this call makes by itself.
        png_write_image(png, rows.data());
    });
}

std::string palette_png_bytes(int width, int height, int colours, int (*index)(int x, int y))
{
    return write_with_libpng([&](png_structp png, png_infop info) {
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                     8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        std::vector<png_color> palette;
        for (int i = 0; i < colours; ++i) {
            // Spreads the entries evenly from blue to red: three colours get levels 0, 127 and
            // 255. The `std::max` avoids a division by zero when there is just one colour, which
            // gets level 0.
            auto level = static_cast<png_byte>(255 * i / std::max(colours - 1, 1));
            palette.push_back(png_color{level, 0, static_cast<png_byte>(255 - level)});
        }
        png_set_PLTE(png, info, palette.data(), colours);
        // Let indices past the palette through, for files that have them.
        png_set_check_for_invalid_index(png, 0);
        png_write_info(png, info);
        std::vector<png_byte> row(static_cast<size_t>(width));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                row[static_cast<size_t>(x)] = static_cast<png_byte>(index(x, y));
            }
            png_write_row(png, row.data());
        }
    });
}

std::string plain_png_bytes(int width, int height)
{
    return write_with_libpng([&](png_structp png, png_infop info) {
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                     8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        // Three bytes a pixel, all 0x80, so the image is mid-grey and the same row serves for the
        // full height.
        std::vector<png_byte> row(static_cast<size_t>(width) * 3, 0x80);
        for (int y = 0; y < height; ++y) {
            png_write_row(png, row.data());
        }
    });
}

std::string bmp_bytes(const Image &picture)
{
    std::string out;
    stbi_write_bmp_to_func(append_stb, &out, picture.width, picture.height, 4,
                           picture.pixels.data());
    return out;
}

std::string tga_bytes(const Image &picture)
{
    std::string out;
    stbi_write_tga_to_func(append_stb, &out, picture.width, picture.height, 4,
                           picture.pixels.data());
    return out;
}

std::string jpeg_bytes(const Image &picture)
{
    std::string out;
    // Quality 90 is lossy and JPEG has no alpha, so decoded pixels need not equal those of
    // `picture`.
    stbi_write_jpg_to_func(append_stb, &out, picture.width, picture.height, 4,
                           picture.pixels.data(), 90);
    return out;
}

// Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC. The stored CRC is
// skipped unchecked, because `bytes` computes a new one.
PngFile PngFile::parse(const std::string &bytes)
{
    PngFile file;
    file.signature = bytes.substr(0, 8);
    // Twelve bytes is the size of a chunk without data, so a shorter remainder at the end is
    // dropped.
    for (size_t at = 8; at + 12 <= bytes.size();) {
        std::uint32_t length = get_u32(bytes, at);
        Chunk chunk;
        chunk.type = bytes.substr(at + 4, 4);
        chunk.data = bytes.substr(at + 8, length);
        file.chunks.push_back(chunk);
        // An IHDR with 13 bytes of data at offset 8 puts the next chunk at 8 + 12 + 13 = 33.
        at += 12 + length;
    }
    return file;
}

std::string PngFile::bytes() const
{
    std::string out = signature;
    for (const Chunk &chunk : chunks) {
        // A false length changes this field alone; the data is still written whole.
        out += u32(chunk.has_length ? chunk.length : static_cast<std::uint32_t>(chunk.data.size()));
        // The CRC covers type and data but not the length, so edited data gets a matching CRC and
        // a false length leaves the CRC correct.
        std::string body = chunk.type + chunk.data;
        auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size())));
        // Inverting flips all 32 bits, so the result can't match the true CRC by chance.
        out += body + u32(chunk.wrong_crc ? ~crc : crc);
    }
    return out;
}

// The reference points into `chunks`, so adding or removing chunks may invalidate it.
Chunk &PngFile::chunk(const std::string &type)
{
    for (Chunk &c : chunks) {
        if (c.type == type) {
            return c;
        }
    }
    throw std::runtime_error("the test PNG has no " + type + " chunk");
}

// Drops every chunk of the type, not just the first, and does nothing when there is none.
void PngFile::remove(const std::string &type)
{
    chunks.erase(std::remove_if(chunks.begin(), chunks.end(),
                                [&](const Chunk &c) { return c.type == type; }),
                 chunks.end());
}

// Overwrites four bytes in place, highest first: 258 becomes 00 00 01 02. The string must already
// reach `at + 4`, otherwise `at` throws.
void put_u32(std::string &bytes, size_t at, std::uint32_t value)
{
    for (size_t i = 0; i < 4; ++i) {
        bytes.at(at + i) = static_cast<char>((value >> (8 * (3 - i))) & 0xFF);
    }
}

std::string deflate(const std::string &raw)
{
    // `size` starts as zlib's upper bound for the output, and `compress` replaces it with the
    // length really used, to which `out` is then cut.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    if (compress(reinterpret_cast<Bytef *>(out.data()), &size,
                 reinterpret_cast<const Bytef *>(raw.data()), static_cast<uLong>(raw.size())) != Z_OK) {
        throw std::runtime_error("zlib failed to compress test image data");
    }
    out.resize(size);
    return out;
}

} // namespace lumora::test
