#include "probes.h"

#include "process.h"
#include "xserver.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lumora::bench {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using test::Duration;
using test::Image;
using test::Rgba;

long long ns(Clock::time_point t)
{
    return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

double ms_between(long long from_ns, long long to_ns)
{
    return static_cast<double>(to_ns - from_ns) / 1e6;
}

bool next_event(Display *display, XEvent &event, Clock::time_point deadline)
{
    while (XPending(display) == 0) {
        auto left = duration_cast<Duration>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left) + 1);
    }
    XNextEvent(display, &event);
    return true;
}

double cpu_seconds(pid_t pid)
{
    std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) {
        throw std::runtime_error("cannot read the CPU time of process " + std::to_string(pid));
    }
    std::istringstream fields(stat.substr(name_end + 2));
    std::vector<std::string> field;
    for (std::string f; fields >> f;) {
        field.push_back(f);
    }
    // After the name: state is field 3, utime field 14 and stime field 15.
    double ticks = std::stod(field.at(11)) + std::stod(field.at(12));
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<double> cpu_percent(const std::vector<pid_t> &pids, double seconds)
{
    std::vector<double> before;
    for (pid_t pid : pids) {
        before.push_back(cpu_seconds(pid));
    }
    const auto start = Clock::now();
    // The measuring window itself: nothing is awaited here.
    std::this_thread::sleep_for(duration<double>(seconds));
    std::vector<double> after;
    for (pid_t pid : pids) {
        after.push_back(cpu_seconds(pid));
    }
    double elapsed = duration<double>(Clock::now() - start).count();
    std::vector<double> percent;
    for (size_t i = 0; i < pids.size(); ++i) {
        percent.push_back((after[i] - before[i]) / elapsed * 100);
    }
    return percent;
}

bool shows_picture(Display *display, Window window, const Image &picture, const Viewer &viewer)
{
    Image shot = test::capture(display, window, viewer.x, viewer.y, picture.width, picture.height);
    if (shot.width != picture.width || shot.height != picture.height) {
        return false;
    }
    for (size_t i = 0; i < picture.pixels.size(); ++i) {
        const Rgba &want = picture.pixels[i];
        const Rgba &got = shot.pixels[i];
        if (want.a == 255 && !(got.r == want.r && got.g == want.g && got.b == want.b)) {
            return false;
        }
        if (want.a == 0 && viewer.white_behind && !(got == test::kWhite)) {
            return false;
        }
    }
    return true;
}

bool shows_white(Display *display, Window window, const Image &picture, const Viewer &viewer)
{
    Image shot = test::capture(display, window, 0, 0, picture.width + 2 * viewer.x,
                               picture.height + 2 * viewer.y);
    return !shot.pixels.empty() && std::all_of(shot.pixels.begin(), shot.pixels.end(),
                                               [](const Rgba &p) { return p == test::kWhite; });
}

std::string key_event(ALLEGRO_EVENT_TYPE type, int keycode)
{
    return "type=" + std::to_string(type) + " keycode=" + std::to_string(keycode);
}

std::string polled(ALLEGRO_EVENT_TYPE type, int keycode)
{
    return "al_get_next_event = 1 " + key_event(type, keycode);
}

bool takes(const test::Call &call, const std::string &taken, long long &queued)
{
    const std::string text = call.text();
    const std::string mark = taken + " queued=";
    if (text.rfind(mark, 0) != 0) {
        return false;
    }
    queued = std::stoll(text.substr(mark.size()));
    return true;
}

} // namespace lumora::bench
