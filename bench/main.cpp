// Lumora's benchmark: both programs, and feh as a peer, on private X
// servers, one bare and one under openbox, driven with XTest keys and
// watched through their pixels, their call traces and /proc. Prints one
// table of figures and asserts nothing.
//
//   lumora_bench [--runs N] [--presses N] [--cpu-seconds S]
//
// The runs and what each measures are in runs.cpp; the probes they read
// in probes.cpp; the table and its statistics in table.cpp.

#include "runs.h"

#include "image.h"
#include "xserver.h"

#include <allegro5/base.h>
#include <sched.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using namespace lumora;

bench::Options parse(int argc, char **argv)
{
    bench::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) {
            throw std::runtime_error(
                "usage: lumora_bench [--runs N] [--presses N] [--cpu-seconds S]");
        }
        std::string value = argv[++i];
        if (arg == "--runs") {
            options.runs = std::stoi(value);
        } else if (arg == "--presses") {
            options.presses = std::stoi(value);
        } else if (arg == "--cpu-seconds") {
            options.cpu_seconds = std::stod(value);
        } else {
            throw std::runtime_error("unknown option " + arg);
        }
    }
    if (options.runs < 1 || options.presses < 1 || options.cpu_seconds <= 0) {
        throw std::runtime_error("--runs, --presses and --cpu-seconds must be positive");
    }
    return options;
}

// The machine, in one line.
std::string machine()
{
    std::string cpu = "unknown processor";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    long memory_kib = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string name; meminfo >> name;) {
        if (name == "MemTotal:") {
            meminfo >> memory_kib;
            break;
        }
    }
    utsname system{};
    uname(&system);
    std::ostringstream line;
    // The kernel's version numbers, without the build's own suffix.
    std::string kernel = system.release;
    kernel = kernel.substr(0, kernel.find_first_not_of("0123456789."));
    // The cores this process may run on, as the programs it starts may.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
    line << cpu << ", " << usable << " cores, " << (memory_kib + 512 * 1024) / (1024 * 1024)
         << " GiB; " << system.sysname << " " << kernel << "; Allegro " << ALLEGRO_VERSION_STR
         << "; Xvfb with Mesa's software OpenGL";
    return line.str();
}

} // namespace

int main(int argc, char **argv)
{
    try {
        bench::Options options = parse(argc, argv);
        std::string pattern =
            (std::filesystem::temp_directory_path() / "lumora-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a directory for the benchmark");
        }
        std::string work_dir = pattern;
        std::filesystem::copy_file(LUMORA_PICTURE, work_dir + "/smajlik.png");
        test::Image picture = test::read_png(LUMORA_PICTURE);

        int code = 0;
        try {
            test::XServer bare;
            test::ServerOptions managed_options;
            managed_options.window_manager = test::WindowManager::openbox;
            test::XServer managed(managed_options);
            bench::Bench bench(options,
                               {{"", "no window manager", &bare, 0},
                                {" under openbox", "under openbox", &managed, 0}},
                               work_dir, picture);
            bench.run();
            std::cout << "Machine: " << machine() << "\n";
            std::cout << "Runs: " << options.runs << " of each in each set-up; CPU over "
                      << options.cpu_seconds
                      << " s; times from fork, or from the key sent through XTest, to the pixels "
                         "seen, the window gone or the process gone\n\n";
            bench.print(std::cout);
        } catch (const std::exception &error) {
            std::cerr << "lumora_bench: " << error.what() << "\n";
            std::cerr << "the runs' outputs and traces are kept in " << work_dir << "\n";
            code = 1;
        }
        if (code == 0) {
            std::filesystem::remove_all(work_dir);
        }
        return code;
    } catch (const std::exception &error) {
        std::cerr << "lumora_bench: " << error.what() << "\n";
        return 1;
    }
}
