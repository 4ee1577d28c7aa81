/*
 * Holds the pictures that tests compare, with PNG reading and writing for them. `corner_picture`
 * makes a source picture and `expected_frame` works out the frame that should result from drawing
 * one on white. `same_frame` checks such a frame against an actual one and, when they differ,
 * saves both as PNG files under a name built from the running test.
 */
#include "image.h"

#include <png.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace lumora::test {

std::ostream &operator<<(std::ostream &out, const Rgba &c)
{
    // The `int` conversions print the channels as numbers rather than as characters.
    return out << "rgba(" << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ", " << int{c.a}
               << ")";
}

Image::Image(int w, int h, Rgba fill)
    : width(w), height(h), pixels(static_cast<size_t>(w) * static_cast<size_t>(h), fill)
{
}

// Pixels lie row after row from the top without padding, which lets the PNG code treat `&at(0, y)`
// as a full row. The coordinates aren't checked, so callers must stay inside the picture.
Rgba &Image::at(int x, int y)
{
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
}

const Rgba &Image::at(int x, int y) const
{
    return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
}

void write_png(const std::string &path, const Image &image)
{
    // Closes the file on the throwing path below as well as on return.
    std::unique_ptr<FILE, int (*)(FILE *)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports later errors by jumping back here, so this branch also handles failures while
    // writing rows.
    if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng failed to write " + path);
    }
    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < image.height; ++y) {
        const Rgba *row = &image.at(0, y);
        png_write_row(png, reinterpret_cast<png_const_bytep>(row));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

Image read_png(const std::string &path)
{
    // libpng's simplified API: `version` must be set before the read begins, and `format` between
    // begin and finish, where it makes libpng convert any kind of PNG to 8-bit RGBA.
    png_image reading{};
    reading.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&reading, path.c_str()) == 0) {
        throw std::runtime_error("cannot read " + path + ": " + reading.message);
    }
    reading.format = PNG_FORMAT_RGBA;
    // The size is known once the header has been read, so the buffer can be allocated before the
    // pixels are decoded into it.
    Image image(static_cast<int>(reading.width), static_cast<int>(reading.height), Rgba{});
    // A row stride of 0 means tightly packed rows, which matches the layout of `pixels`.
    if (png_image_finish_read(&reading, nullptr, image.pixels.data(), 0, nullptr) == 0) {
        png_image_free(&reading);
        throw std::runtime_error("cannot read " + path + ": " + reading.message);
    }
    return image;
}

// Four different corner colours make a flipped, rotated or cropped picture show up. Both sides
// must be at least 1; when corners coincide the later one wins, so a 1 × 1 picture is just the
// last colour.
Image corner_picture(int width, int height)
{
    Image picture(width, height, Rgba{40, 120, 200, 255});
    picture.at(0, 0) = Rgba{255, 0, 0, 255};
    picture.at(width - 1, 0) = Rgba{0, 255, 0, 255};
    picture.at(0, height - 1) = Rgba{0, 0, 255, 255};
    picture.at(width - 1, height - 1) = Rgba{255, 0, 255, 255};
    return picture;
}

Image expected_frame(int width, int height, const Image &picture, int x, int y)
{
    Image frame(width, height, kWhite);
    for (int py = 0; py < picture.height; ++py) {
        for (int px = 0; px < picture.width; ++px) {
            int fx = x + px;
            int fy = y + py;
            // Clips at the right and bottom edges only, so `x` and `y` must not be negative. In a
            // frame 10 wide, a picture 4 wide at x = 8 keeps columns 0 and 1. Pixels that aren't
            // fully opaque leave the white showing; nothing is blended.
            if (fx < width && fy < height && picture.at(px, py).a == 255) {
                frame.at(fx, fy) = picture.at(px, py);
            }
        }
    }
    return frame;
}

std::string artifact_dir()
{
    const char *dir = std::getenv("LUMORA_ARTIFACTS");
    std::string path = dir != nullptr ? dir : "test-artifacts";
    // Succeeds when the directory already exists, so each call may repeat it.
    std::filesystem::create_directories(path);
    return path;
}

std::string artifact_path(const std::string &name)
{
    // Null when no test is running, in which case the file name is `name` alone.
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string base = test != nullptr
                           ? std::string(test->test_suite_name()) + "." + test->name() + "." + name
                           : name;
    for (char &c : base) {
        // Parameterised tests have slashes in their names, which would otherwise act as
        // directories: `A/B.C/0.frame` becomes `A_B.C_0.frame`. The cast is needed because
        // `isalnum` is undefined for negative values.
        bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
        c = plain ? c : '_';
    }
    return artifact_dir() + "/" + base;
}

testing::AssertionResult same_frame(const Image &expected, const Image &actual,
                                    const std::string &name)
{
    // Doubles as the result flag: while nothing has been written, `tellp()` is 0 and the frames
    // count as equal.
    std::ostringstream problem;
    if (expected.width != actual.width || expected.height != actual.height) {
        problem << "frame is " << actual.width << " x " << actual.height << ", expected "
                << expected.width << " x " << expected.height;
    } else {
        // The inner `break` leaves one row only; the `tellp()` test then ends the outer loop, so
        // just the first difference in reading order is reported.
        for (int y = 0; y < expected.height && problem.tellp() == 0; ++y) {
            for (int x = 0; x < expected.width; ++x) {
                if (!(expected.at(x, y) == actual.at(x, y))) {
                    problem << "first wrong pixel at (" << x << ", " << y << "): expected "
                            << expected.at(x, y) << ", actual " << actual.at(x, y);
                    break;
                }
            }
        }
    }
    if (problem.tellp() == 0) {
        return testing::AssertionSuccess();
    }
    // Reached only on a mismatch, so passing comparisons write no files.
    std::string base = artifact_path(name);
    write_png(base + ".expected.png", expected);
    write_png(base + ".actual.png", actual);
    return testing::AssertionFailure() << name << ": " << problem.str() << "; frames saved as "
                                       << base << ".{expected,actual}.png";
}

} // namespace lumora::test
