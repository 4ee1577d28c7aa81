// What both programs share: the window and the picture in it, the exits,
// the order of set-up and tear-down, and what failures do.

#include "passes.h"
#include "program.h"

#include <allegro5/allegro.h>

#include <X11/keysym.h>

#include "corpus.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace lumora::test {
namespace {

class Frame : public ProgramTest {
protected:
    // Starts `subject` on a picture, waits for its window and makes it show
    // the picture.
    void show(const Subject &subject, const Image &picture, const RunOptions &options,
              Window &window, ServerOptions server = {})
    {
        start_program(subject.path, picture, window, server, options);
        if (HasFatalFailure()) {
            return;
        }
        if (subject.space_shows_picture) {
            tap_key(display(), XK_space);
        }
    }

    void end_normally(const Subject &subject)
    {
        tap_key(display(), subject.end_key);
        expect_exit(0, "");
    }

    // Shows `picture` in a 640 x 480 window, white around it, with its
    // top-left corner at (10, 10) and cut off at the window's edges; then
    // ends the run as a user would.
    void expect_shown_then_end(const Subject &subject, const Image &picture,
                               const RunOptions &options)
    {
        Window window = None;
        show(subject, picture, options, window);
        if (HasFatalFailure()) {
            return;
        }
        int width = 0;
        int height = 0;
        window_size(display(), window, width, height);
        EXPECT_EQ(width, 640);
        EXPECT_EQ(height, 480);
        EXPECT_TRUE(wait_for_frame(display(), window, expected_frame(640, 480, picture, 10, 10),
                                   "the picture at (10, 10)"));
        end_normally(subject);
    }

    // Waits until the window's size is no longer `width` x `height`.
    testing::AssertionResult wait_until_sized_otherwise(Window window, int width, int height)
    {
        return wait_until("the window to be sized otherwise than " + std::to_string(width) +
                              " x " + std::to_string(height),
                          [&](std::string &last) {
                              int w = 0;
                              int h = 0;
                              window_size(display(), window, w, h);
                              last = std::to_string(w) + " x " + std::to_string(h);
                              return w != width || h != height;
                          });
    }

    // The frame that shows `picture` at (10, 10) in a window of any size.
    static std::function<Image(int, int)> picture_in(const Image &picture)
    {
        return [picture](int width, int height) {
            return expected_frame(width, height, picture, 10, 10);
        };
    }

    // No frame was ever flipped, nothing was drawn and nothing was torn
    // down: the program left straight from its set-up.
    void expect_left_during_set_up()
    {
        const Trace &calls = trace().read();
        for (const char *name : {"al_flip_display", "al_draw_bitmap", "al_destroy_bitmap",
                                 "al_uninstall_keyboard", "al_uninstall_system"}) {
            EXPECT_EQ(count(calls, name), 0) << name << " in " << describe(calls);
        }
    }
};

// The window and the picture ------------------------------------------------

struct PictureCase {
    std::string name;
    int width;
    int height;
};

void PrintTo(const PictureCase &c, std::ostream *out)
{
    *out << c.name << " " << c.width << " x " << c.height;
}

class Shown
    : public Frame,
      public testing::WithParamInterface<std::tuple<Subject, PictureCase, WindowManager>> {};

TEST_P(Shown, PictureUnscaledAtTenTenOnWhite)
{
    const auto &[subject, picture_case, window_manager] = GetParam();
    const Image picture = corner_picture(picture_case.width, picture_case.height);
    if (window_manager == WindowManager::none) {
        expect_shown_then_end(subject, picture, {});
        return;
    }
    // A tiling window manager gives the window its tile, whatever size it
    // asked for; the picture stays at (10, 10) from the window's corner.
    ServerOptions server;
    server.window_manager = window_manager;
    Window window = None;
    show(subject, picture, {}, window, server);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(wait_until_sized_otherwise(window, 640, 480));
    EXPECT_TRUE(wait_for_frame(display(), window, picture_in(picture), "the picture in the tile"));
    end_normally(subject);
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, Shown,
    testing::Combine(testing::Values(lumora1(), lumora2()),
                     testing::Values(PictureCase{"corners_40x30", 40, 30},
                                     PictureCase{"one_pixel", 1, 1},
                                     // Runs 90 pixels past the right edge.
                                     PictureCase{"wider_than_window", 720, 24},
                                     // Runs 50 pixels past the bottom edge.
                                     PictureCase{"taller_than_window", 24, 520}),
                     testing::Values(WindowManager::none, WindowManager::i3)),
    [](const auto &p) {
        return std::get<0>(p.param).title + "_" + std::get<1>(p.param).name +
               (std::get<2>(p.param) == WindowManager::i3 ? "_tiled_by_i3" : "");
    });

// Sizes given by the window system -------------------------------------------

struct ResizeCase {
    std::string name;
    Subject subject;
    // Lumora2's state: the picture after Space, or white after another key.
    bool shows_picture;
};

void PrintTo(const ResizeCase &c, std::ostream *out)
{
    *out << c.name;
}

class Resized : public Frame, public testing::WithParamInterface<ResizeCase> {};

// The test resizes the window as a window manager would. Each time the
// window shows the picture at (10, 10), cut off at the window's edges, or
// white, over the whole new size, and the program goes on as it was.
TEST_P(Resized, FollowsEverySizeAndGoesOn)
{
    const ResizeCase &c = GetParam();
    const Image picture = corner_picture(100, 80);
    Window window = None;
    start_program(c.subject.path, picture, window);
    if (HasFatalFailure()) {
        return;
    }
    if (c.subject.space_shows_picture) {
        tap_key(display(), c.shows_picture ? XK_space : XK_b);
    }
    // A resize event carries the new width where a key event carries its
    // key code: 75 wide is Space's code and 59 Escape's, so a resize taken
    // for a key would show or end.
    const std::pair<int, int> sizes[] = {{900, 700}, {300, 200}, {75, 60}, {59, 40}, {640, 480}};
    // The trace is read on from the set-up's own acknowledgement.
    size_t seen = 0;
    ASSERT_TRUE(wait_for_call("al_acknowledge_resize"));
    while (trace().read()[seen].name != "al_acknowledge_resize") {
        ++seen;
    }
    ++seen;
    for (const auto &[width, height] : sizes) {
        XResizeWindow(display(), window, static_cast<unsigned>(width), static_cast<unsigned>(height));
        XSync(display(), False);
        std::string size = std::to_string(width) + " x " + std::to_string(height);
        // The program follows the size before the next one comes: white at
        // a smaller size shows even before it does.
        std::string acknowledged = "al_acknowledge_resize display = 1 " + std::to_string(width) +
                                   "x" + std::to_string(height);
        ASSERT_TRUE(trace().wait_for(acknowledged, [&](const Trace &calls) {
            for (; seen < calls.size(); ++seen) {
                if (calls[seen].text() == acknowledged) {
                    return true;
                }
            }
            return false;
        }));
        EXPECT_TRUE(wait_for_frame(display(), window,
                                   c.shows_picture ? expected_frame(width, height, picture, 10, 10)
                                                   : Image(width, height, kWhite),
                                   (c.shows_picture ? "the picture at " : "white at ") + size));
        ASSERT_TRUE(process().running()) << "after the resize to " << size;
    }
    end_normally(c.subject);

    if (!c.subject.paints_on_expose) {
        std::vector<Pass> passes;
        ASSERT_TRUE(split_passes(trace().read(), passes));
        EXPECT_TRUE(decided_by_last_key(passes, true));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Resized,
                         testing::Values(ResizeCase{"Lumora1", lumora1(), true},
                                         ResizeCase{"Lumora2_white", lumora2(), false},
                                         ResizeCase{"Lumora2_picture", lumora2(), true}),
                         [](const auto &p) { return p.param.name; });

class TiledBeside : public Frame, public testing::WithParamInterface<Subject> {};

// Under a tiling window manager a second window takes half of the screen,
// and the program's window shrinks to the other half.
TEST_P(TiledBeside, ShrinksForASecondWindowAndKeepsThePicture)
{
    const Subject &subject = GetParam();
    const Image picture = corner_picture(40, 30);
    ServerOptions server;
    server.window_manager = WindowManager::i3;
    Window window = None;
    show(subject, picture, {}, window, server);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_TRUE(wait_until_sized_otherwise(window, 640, 480));
    int full_width = 0;
    int full_height = 0;
    window_size(display(), window, full_width, full_height);
    EXPECT_TRUE(wait_for_frame(display(), window, picture_in(picture), "the picture in the tile"));

    Window other = None;
    ASSERT_TRUE(map_other_window(display(), other));
    ASSERT_TRUE(wait_until_sized_otherwise(window, full_width, full_height));
    int width = 0;
    int height = 0;
    window_size(display(), window, width, height);
    EXPECT_LT(width, full_width);
    EXPECT_TRUE(wait_for_frame(display(), window, picture_in(picture),
                               "the picture in the half tile"));
    EXPECT_TRUE(process().running());

    focus(display(), window);
    end_normally(subject);
    XDestroyWindow(display(), other);
}

INSTANTIATE_TEST_SUITE_P(Programs, TiledBeside, testing::Values(lumora1(), lumora2()),
                         subject_name);

// Arguments -------------------------------------------------------------------

struct ArgumentCase {
    std::string name;
    std::vector<std::string> args;
};

void PrintTo(const ArgumentCase &c, std::ostream *out)
{
    *out << c.name;
}

class Arguments : public Frame,
                  public testing::WithParamInterface<std::tuple<Subject, ArgumentCase>> {};

TEST_P(Arguments, ChangeNothing)
{
    const auto &[subject, argument_case] = GetParam();
    RunOptions options;
    options.args = argument_case.args;
    expect_shown_then_end(subject, corner_picture(40, 30), options);
}

INSTANTIATE_TEST_SUITE_P(
    Junk, Arguments,
    testing::Combine(
        testing::Values(lumora1(), lumora2()),
        testing::Values(ArgumentCase{"help", {"--help"}},
                        ArgumentCase{"options_and_a_file", {"-x", "--version", "missing.png"}},
                        ArgumentCase{"empty_utf8_and_long",
                                     {"", "\xc3\xbc" "n" "\xc3\xaf" "c" "\xc3\xb6" "de",
                                      std::string(4096, 'x')}})),
    [](const auto &p) { return std::get<0>(p.param).title + "_" + std::get<1>(p.param).name; });

// Failures ----------------------------------------------------------------

struct NoWindow {
    std::string name;
    // Whether a server runs and whether DISPLAY names it.
    bool server;
    bool glx;
};

void PrintTo(const NoWindow &c, std::ostream *out)
{
    *out << c.name;
}

class NoWindows : public Frame, public testing::WithParamInterface<std::tuple<Subject, NoWindow>> {};

TEST_P(NoWindows, GiveStatusTwoAndPrintNothing)
{
    const auto &[subject, no_window] = GetParam();
    put_picture(corner_picture(40, 30));
    RunOptions options;
    if (no_window.server) {
        ServerOptions server;
        server.glx = no_window.glx;
        start_server(server);
    } else {
        options.display = false;
    }
    launch(subject.path, options);
    expect_exit(2, "");
    const Trace &calls = trace().read();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().text(), "al_create_display 640 480 = null") << describe(calls);
    expect_left_during_set_up();
}

INSTANTIATE_TEST_SUITE_P(
    Displays, NoWindows,
    testing::Combine(testing::Values(lumora1(), lumora2()),
                     testing::Values(NoWindow{"no_display_variable", false, true},
                                     // A live server on which OpenGL windows cannot be made.
                                     NoWindow{"server_without_glx", true, false})),
    [](const auto &p) { return std::get<0>(p.param).title + "_" + std::get<1>(p.param).name; });

struct BadPicture {
    std::string name;
    // Makes smajlik.png, or something under that name, in `dir`.
    void (*make)(const std::string &dir);
};

void PrintTo(const BadPicture &bad, std::ostream *out)
{
    *out << bad.name;
}

class BadPictures : public Frame,
                    public testing::WithParamInterface<std::tuple<Subject, BadPicture>> {};

TEST_P(BadPictures, PrintNoBitmapAndGiveStatusOne)
{
    const auto &[subject, bad] = GetParam();
    if (bad.name == "unreadable" && geteuid() == 0) {
        GTEST_SKIP() << "running as root, which reads any file whatever its permissions";
    }
    bad.make(work_dir());
    start_server();
    launch(subject.path);
    expect_exit(1, "No bitmap.\n");
    const Trace &calls = trace().read();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().text(), "al_load_bitmap smajlik.png = null") << describe(calls);
    expect_left_during_set_up();
}

void cut_png(const std::string &dir, std::uintmax_t size)
{
    std::string path = dir + "/smajlik.png";
    write_png(path, corner_picture(40, 30));
    std::filesystem::resize_file(path, size);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadPictures,
    testing::Combine(
        testing::Values(lumora1(), lumora2()),
        testing::Values(
            BadPicture{"missing", [](const std::string &) {}},
            // Signature and header only: the image data is cut off.
            BadPicture{"truncated", [](const std::string &dir) { cut_png(dir, 60); }},
            BadPicture{"empty", [](const std::string &dir) { cut_png(dir, 0); }},
            BadPicture{"directory",
                       [](const std::string &dir) {
                           std::filesystem::create_directory(dir + "/smajlik.png");
                       }},
            BadPicture{"link_to_dev_null",
                       [](const std::string &dir) {
                           std::filesystem::create_symlink("/dev/null", dir + "/smajlik.png");
                       }},
            BadPicture{"dangling_link",
                       [](const std::string &dir) {
                           std::filesystem::create_symlink(dir + "/gone.png", dir + "/smajlik.png");
                       }},
            BadPicture{"unreadable",
                       [](const std::string &dir) {
                           write_png(dir + "/smajlik.png", corner_picture(40, 30));
                           std::filesystem::permissions(dir + "/smajlik.png",
                                                        std::filesystem::perms::none);
                       }},
            BadPicture{"wrong_case_name",
                       [](const std::string &dir) {
                           write_png(dir + "/Smajlik.PNG", corner_picture(40, 30));
                       }})),
    [](const auto &p) {
        return std::get<0>(p.param).title + "_" + std::get<1>(p.param).name;
    });

// Hostile pictures ------------------------------------------------------------

enum class Outcome { shown, no_bitmap, either };

struct HostileFile {
    std::string name;
    std::string (*make)();
    // What the run must end in; `either` where the decoder may go both ways.
    Outcome expected;
};

void PrintTo(const HostileFile &file, std::ostream *out)
{
    *out << file.name;
}

// A valid 40 x 30 RGBA picture: signature, IHDR at 8, IDAT at 33, IEND.
std::string valid()
{
    return png_bytes(corner_picture(40, 30));
}

std::string cut(size_t size)
{
    return valid().substr(0, size);
}

// The valid picture with its IHDR changed at `at` to a 32-bit `value`,
// with a CRC that matches.
std::string header_u32(size_t at, std::uint32_t value)
{
    PngFile file = PngFile::parse(valid());
    put_u32(file.chunk("IHDR").data, at, value);
    return file.bytes();
}

std::string header_byte(size_t at, char value)
{
    PngFile file = PngFile::parse(valid());
    file.chunk("IHDR").data.at(at) = value;
    return file.bytes();
}

// The valid picture with `rows` rows of image data, each starting with the
// filter byte `filter`.
std::string image_data(int rows, char filter)
{
    std::string raw;
    for (int y = 0; y < rows; ++y) {
        raw += filter;
        raw += std::string(40 * 4, '\x7f');
    }
    PngFile file = PngFile::parse(valid());
    file.remove("IDAT");
    file.chunks.insert(file.chunks.begin() + 1, Chunk{"IDAT", deflate(raw)});
    return file.bytes();
}

template <typename Edit> std::string edited(Edit edit)
{
    PngFile file = PngFile::parse(valid());
    edit(file);
    return file.bytes();
}

int stripes(int x, int /*y*/)
{
    return x % 2;
}

int past_palette(int x, int /*y*/)
{
    return x % 4;
}

class Hostile : public Frame, public testing::WithParamInterface<std::tuple<Subject, HostileFile>> {};

TEST_P(Hostile, EndsShownOrWithNoBitmap)
{
    const auto &[subject, file] = GetParam();
    std::ofstream(work_dir() + "/smajlik.png", std::ios::binary) << file.make();
    start_server();
    launch(subject.path);

    // Either the program leaves, or it shows a frame and waits for the user.
    ASSERT_TRUE(wait_until("the program to end or to flip its first frame", [&](std::string &last) {
        bool flipped = count(trace().read(), "al_flip_display") > 0;
        bool running = process().running();
        last = std::string(running ? "running" : "ended") + (flipped ? ", flipped" : "");
        return flipped || !running;
    }));
    Outcome outcome = Outcome::no_bitmap;
    if (process().running()) {
        outcome = Outcome::shown;
        Window window = None;
        ASSERT_TRUE(find_and_focus(window));
        tap_key(display(), subject.end_key);
    }
    Exit exit;
    ASSERT_TRUE(wait_exit(exit));
    ASSERT_TRUE(exit.exited) << exit;
    if (outcome == Outcome::shown) {
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(out(), "");
    } else {
        EXPECT_EQ(exit.status, 1);
        EXPECT_EQ(out(), "No bitmap.\n");
    }
    if (file.expected != Outcome::either) {
        EXPECT_EQ(outcome == Outcome::shown, file.expected == Outcome::shown)
            << "the picture was " << (outcome == Outcome::shown ? "shown" : "not loaded");
    }
    RecordProperty("max_rss_kib", static_cast<int>(exit.max_rss_kib));
    std::cout << file.name << ": " << (outcome == Outcome::shown ? "shown" : "No bitmap.")
              << ", largest resident set " << exit.max_rss_kib << " KiB\n";
}

const HostileFile kHostileFiles[] = {
    // Cut off: nothing, inside the signature, after it, inside IHDR, after
    // IHDR, inside IDAT, before IEND, and one byte short.
    {"empty", [] { return cut(0); }, Outcome::no_bitmap},
    {"cut_at_4", [] { return cut(4); }, Outcome::no_bitmap},
    {"cut_at_8", [] { return cut(8); }, Outcome::no_bitmap},
    {"cut_at_16", [] { return cut(16); }, Outcome::no_bitmap},
    {"cut_at_33", [] { return cut(33); }, Outcome::no_bitmap},
    {"cut_at_50", [] { return cut(50); }, Outcome::no_bitmap},
    {"cut_before_iend", [] { return cut(valid().size() - 12); }, Outcome::either},
    {"cut_one_short", [] { return cut(valid().size() - 1); }, Outcome::either},
    // Signature and chunk order.
    {"bad_signature", [] { return "\x88" + valid().substr(1); }, Outcome::no_bitmap},
    {"signature_only", [] { return valid().substr(0, 8); }, Outcome::no_bitmap},
    {"bad_ihdr_crc", [] { return edited([](PngFile &f) { f.chunk("IHDR").wrong_crc = true; }); },
     Outcome::no_bitmap},
    {"bad_idat_crc", [] { return edited([](PngFile &f) { f.chunk("IDAT").wrong_crc = true; }); },
     Outcome::no_bitmap},
    {"no_idat", [] { return edited([](PngFile &f) { f.remove("IDAT"); }); }, Outcome::no_bitmap},
    {"idat_before_ihdr",
     [] { return edited([](PngFile &f) { std::swap(f.chunks[0], f.chunks[1]); }); },
     Outcome::no_bitmap},
    {"no_iend", [] { return edited([](PngFile &f) { f.remove("IEND"); }); }, Outcome::either},
    {"two_ihdr",
     [] { return edited([](PngFile &f) { f.chunks.insert(f.chunks.begin(), f.chunks[0]); }); },
     Outcome::no_bitmap},
    {"unknown_critical_chunk",
     [] {
         return edited([](PngFile &f) { f.chunks.insert(f.chunks.begin() + 1, Chunk{"QXYZ", "?"}); });
     },
     Outcome::no_bitmap},
    {"empty_idat", [] { return edited([](PngFile &f) { f.chunk("IDAT").data.clear(); }); },
     Outcome::no_bitmap},
    // Chunk lengths.
    {"length_ffffffff",
     [] {
         return edited([](PngFile &f) {
             f.chunk("IDAT").has_length = true;
             f.chunk("IDAT").length = 0xFFFFFFFFU;
         });
     },
     Outcome::no_bitmap},
    {"chunk_longer_than_file",
     [] {
         return edited([](PngFile &f) {
             f.chunk("IDAT").has_length = true;
             f.chunk("IDAT").length = static_cast<std::uint32_t>(f.chunk("IDAT").data.size() + 4096);
         });
     },
     Outcome::no_bitmap},
    // Header values.
    {"zero_width", [] { return header_u32(0, 0); }, Outcome::no_bitmap},
    {"zero_height", [] { return header_u32(4, 0); }, Outcome::no_bitmap},
    {"width_2_to_31_minus_1", [] { return header_u32(0, 0x7FFFFFFFU); }, Outcome::no_bitmap},
    // libpng refuses images wider than 1,000,000 pixels by default.
    {"width_1000001", [] { return header_u32(0, 1000001U); }, Outcome::no_bitmap},
    {"bit_depth_3", [] { return header_byte(8, 3); }, Outcome::no_bitmap},
    {"colour_type_5", [] { return header_byte(9, 5); }, Outcome::no_bitmap},
    {"palette_with_depth_16",
     [] {
         PngFile file = PngFile::parse(valid());
         file.chunk("IHDR").data.at(8) = 16;
         file.chunk("IHDR").data.at(9) = 3;
         return file.bytes();
     },
     Outcome::no_bitmap},
    {"compression_method_1", [] { return header_byte(10, 1); }, Outcome::no_bitmap},
    {"interlace_method_2", [] { return header_byte(12, 2); }, Outcome::no_bitmap},
    // Image data.
    {"bad_zlib", [] { return edited([](PngFile &f) { f.chunk("IDAT").data = "not zlib data"; }); },
     Outcome::no_bitmap},
    {"too_little_image_data", [] { return image_data(10, 0); }, Outcome::either},
    {"too_much_image_data", [] { return image_data(60, 0); }, Outcome::either},
    {"bad_filter_byte", [] { return image_data(30, 7); }, Outcome::no_bitmap},
    // Palettes.
    {"palette_without_plte",
     [] {
         std::string bytes = palette_png_bytes(16, 16, 2, stripes);
         PngFile file = PngFile::parse(bytes);
         file.remove("PLTE");
         return file.bytes();
     },
     Outcome::no_bitmap},
    {"palette_index_out_of_range", [] { return palette_png_bytes(16, 16, 2, past_palette); },
     Outcome::either},
    // Valid, but of extreme shapes: beyond what a texture may hold.
    {"one_by_1000000", [] { return plain_png_bytes(1, 1000000); }, Outcome::either},
    {"1000000_by_one", [] { return plain_png_bytes(1000000, 1); }, Outcome::either},
    // Valid pictures of other kinds.
    {"valid_palette", [] { return palette_png_bytes(16, 16, 2, stripes); }, Outcome::shown},
    {"valid_interlaced", [] { return png_bytes(corner_picture(40, 30), true); }, Outcome::shown},
    // Other content under the PNG name.
    {"text", [] { return std::string("This is not a picture.\n"); }, Outcome::no_bitmap},
    {"random_bytes",
     [] {
         std::string bytes;
         for (unsigned i = 0, x = 12345; i < 4096; ++i) {
             x = x * 1103515245U + 12345U;
             bytes += static_cast<char>(x >> 24);
         }
         return bytes;
     },
     Outcome::no_bitmap},
    // The library goes by the content, so valid pictures of other formats
    // are shown.
    {"bmp", [] { return bmp_bytes(corner_picture(40, 30)); }, Outcome::shown},
    {"tga", [] { return tga_bytes(corner_picture(40, 30)); }, Outcome::shown},
    {"jpeg", [] { return jpeg_bytes(corner_picture(40, 30)); }, Outcome::shown},
};

INSTANTIATE_TEST_SUITE_P(
    Corpus, Hostile,
    testing::Combine(testing::Values(lumora1(), lumora2()), testing::ValuesIn(kHostileFiles)),
    [](const auto &p) { return std::get<0>(p.param).title + "_" + std::get<1>(p.param).name; });

struct InjectedFailure {
    std::string call;
    int status;
    std::string out;
    // The last call the program makes.
    std::string last;
};

void PrintTo(const InjectedFailure &failure, std::ostream *out)
{
    *out << failure.call << " fails";
}

class Injected : public Frame,
                 public testing::WithParamInterface<std::tuple<Subject, InjectedFailure>> {};

TEST_P(Injected, FailedCallEndsTheRunCleanly)
{
    const auto &[subject, failure] = GetParam();
    put_picture(corner_picture(40, 30));
    start_server();
    RunOptions options;
    options.fail = failure.call;
    launch(subject.path, options);
    expect_exit(failure.status, failure.out);
    const Trace &calls = trace().read();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().text(), failure.last) << describe(calls);
    expect_left_during_set_up();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Injected,
    testing::Combine(
        testing::Values(lumora1(), lumora2()),
        testing::Values(
            InjectedFailure{"al_install_system", 2, "",
                            "al_install_system version=" + std::to_string(ALLEGRO_VERSION_INT) +
                                " atexit=program = 0"},
            InjectedFailure{"al_install_keyboard", 2, "", "al_install_keyboard = 0"},
            InjectedFailure{"al_create_display", 2, "", "al_create_display 640 480 = null"},
            InjectedFailure{"al_create_event_queue", 2, "", "al_create_event_queue = null"},
            // Without the add-on no loader knows PNG files.
            InjectedFailure{"al_init_image_addon", 1, "No bitmap.\n",
                            "al_load_bitmap smajlik.png = null"},
            InjectedFailure{"al_load_bitmap", 1, "No bitmap.\n",
                            "al_load_bitmap smajlik.png = null"})),
    [](const auto &p) {
        return std::get<0>(p.param).title + "_" + std::get<1>(p.param).call;
    });

// Order -------------------------------------------------------------------

class Order : public Frame, public testing::WithParamInterface<Subject> {};

TEST_P(Order, SetUpAndTearDownCallsComeInTheirOrder)
{
    const Subject &subject = GetParam();
    Window window = None;
    show(subject, corner_picture(40, 30), {}, window);
    if (HasFatalFailure()) {
        return;
    }
    end_normally(subject);
    Trace calls = trace().read();

    // The white is made once, at any point before the first clear.
    auto colour = std::find_if(calls.begin(), calls.end(),
                               [](const Call &c) { return c.name == "al_map_rgb_f"; });
    auto first_clear = std::find_if(calls.begin(), calls.end(),
                                    [](const Call &c) { return c.name == "al_clear_to_color"; });
    ASSERT_NE(colour, calls.end()) << describe(calls);
    EXPECT_EQ(colour->details, "1 1 1");
    EXPECT_LT(colour - calls.begin(), first_clear - calls.begin()) << describe(calls);
    EXPECT_EQ(count(calls, "al_map_rgb_f"), 1) << describe(calls);
    calls.erase(colour);

    auto loaded = std::find_if(calls.begin(), calls.end(),
                               [](const Call &c) { return c.name == "al_load_bitmap"; });
    ASSERT_NE(loaded, calls.end()) << describe(calls);
    std::vector<std::string> set_up = texts(Trace(calls.begin(), loaded + 1));
    std::vector<std::string> expected = {
        "al_install_system version=" + std::to_string(ALLEGRO_VERSION_INT) + " atexit=program = 1",
        "al_install_keyboard = 1",
        "al_init_image_addon = 1",
        "al_create_display 640 480 = ok",
        "al_create_event_queue = ok",
        "al_get_keyboard_event_source = ok",
        "al_register_event_source keyboard",
        "al_get_display_event_source display = ok",
        "al_register_event_source display",
        // No window manager here, so the window keeps the size it asked for.
        "al_acknowledge_resize display = 1 640x480",
        "al_clear_to_color 1 1 1 1",
        "al_load_bitmap smajlik.png = ok",
    };
    if (subject.paints_on_expose) {
        // Exactly the expose flag, right before the display is made.
        expected.insert(expected.begin() + 3,
                        "al_set_new_display_flags " + std::to_string(ALLEGRO_GENERATE_EXPOSE_EVENTS));
    }
    EXPECT_EQ(set_up, expected);

    auto destroyed = std::find_if(calls.begin(), calls.end(),
                                  [](const Call &c) { return c.name == "al_destroy_bitmap"; });
    ASSERT_NE(destroyed, calls.end()) << describe(calls);
    EXPECT_EQ(texts(Trace(destroyed, calls.end())),
              (std::vector<std::string>{"al_destroy_bitmap ok", "al_uninstall_keyboard",
                                        "al_uninstall_system"}));

    // Settings, sources and releases that neither program uses.
    for (const char *name :
         {"al_set_new_display_option", "al_set_window_title", "al_install_mouse",
          "al_create_timer", "al_destroy_display", "al_destroy_event_queue",
          "al_shutdown_image_addon", "al_set_target_bitmap"}) {
        EXPECT_EQ(count(calls, name), 0) << name << " in " << describe(calls);
    }
    EXPECT_EQ(count(calls, "al_set_new_display_flags"), subject.paints_on_expose ? 1 : 0)
        << describe(calls);
}

// The X server goes away ----------------------------------------------------

class LostServer : public Frame, public testing::WithParamInterface<Subject> {};

TEST_P(LostServer, EndsTheRunWithStatusTwo)
{
    Window window = None;
    start_program(GetParam().path, corner_picture(40, 30), window);
    if (HasFatalFailure()) {
        return;
    }
    // Lumora1 is waiting for an event now; Lumora2 is flipping frames.
    server().kill();
    expect_exit(2, "");
    // One line from each thread that noticed: the main one, the library's
    // event thread, or both.
    std::string line = GetParam().name + ": lost the connection to the display\n";
    std::string said = err();
    EXPECT_TRUE(said == line || said == line + line) << said;
}

INSTANTIATE_TEST_SUITE_P(Programs, LostServer, testing::Values(lumora1(), lumora2()), subject_name);
INSTANTIATE_TEST_SUITE_P(Programs, Order, testing::Values(lumora1(), lumora2()), subject_name);

} // namespace
} // namespace lumora::test
