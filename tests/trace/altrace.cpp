// A preloaded layer over the Allegro calls that the programs make.
//
// It records every call that comes from the program itself, one line each,
// to the file named by LUMORA_TRACE:
//
//     <start ns> <end ns> <name>[ <argument>...] [= <result>]
//
// Times are CLOCK_MONOTONIC nanoseconds around the real call. Calls that the
// library makes to its own functions are passed through and not recorded.
//
// LUMORA_FAIL names calls, separated by commas, that fail when the program
// makes them: the real call is skipped and false or null is returned.
//
// LUMORA_TRACE_QUEUED=1 adds to each event taken "queued=<ns>": when the
// library made the event, on the same clock.
//
// LUMORA_KEEP_LIBRARIES=1 keeps every shared library loaded until the
// process ends, so that a leak report made at exit can name the library
// that a leaked block comes from.

#include <allegro5/allegro.h>
#include <allegro5/allegro_image.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A half-open span of addresses: begin belongs to it, end does not, so two segments that touch
// never both claim an address.
struct Range {
    std::uintptr_t begin;
    std::uintptr_t end;
};

// Settings and facts shared by all the wrappers. start_trace fills everything but display once, at
// load; after that only al_create_display changes anything. The defaults are constants, so they
// are in place before any constructor runs and cannot overwrite what start_trace stores.
struct State {
    // Stays -1 when no trace is asked for or the file cannot be opened. write_line then returns
    // early, but failures named in LUMORA_FAIL still happen.
    int fd = -1;
    // Points into the process environment rather than to a copy; null when the variable is unset.
    // failing() searches this text again at each question.
    const char *fail = nullptr;
    bool keep_libraries = false;
    bool queued_times = false;
    // One entry for each loadable segment of the program; only the first program_ranges entries
    // are valid.
    Range program[16] = {};
    int program_ranges = 0;
    // The result of the program's latest al_create_display call, null if that call failed. It lets
    // later lines say "display" instead of giving an address, and an earlier display then counts
    // as "other".
    ALLEGRO_DISPLAY *display = nullptr;
};

State state;

// Callback for dl_iterate_phdr. It stores the address range of each loadable segment, stopping at
// 16 to stay inside the array. from_program depends on these ranges to tell the program's calls
// from those of libraries.
int note_program(struct dl_phdr_info *info, size_t /*size*/, void * /*data*/)
{
    // The first object listed is the program itself.
    for (int i = 0; i < info->dlpi_phnum && state.program_ranges < 16; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            // p_vaddr is relative to where the object was loaded, so the load offset is added.
            // With an offset of 0x555555554000, a p_vaddr of 0x1000 and a size of 0x200, the range
            // is 0x555555555000 up to, but not including, 0x555555555200.
            std::uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
            state.program[state.program_ranges++] = {begin, begin + ph.p_memsz};
        }
    }
    // A non-zero result ends the walk after the first object, so no shared library's segments are
    // added.
    return 1;
}

// Runs when the dynamic loader initialises this library, before the program's main, so the ranges
// and settings are ready for the first call that main makes.
__attribute__((constructor)) void start_trace()
{
    dl_iterate_phdr(note_program, nullptr);
    if (const char *path = getenv("LUMORA_TRACE")) {
        // O_APPEND puts each write at the current end of the file, so earlier content is kept and
        // several traced processes can share one file. O_CLOEXEC keeps the descriptor from passing
        // to a program started with exec.
        state.fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    state.fail = getenv("LUMORA_FAIL");
    const char *keep = getenv("LUMORA_KEEP_LIBRARIES");
    // Only the exact text "1" turns the option on; "yes" or "01" leave it off.
    state.keep_libraries = keep != nullptr && strcmp(keep, "1") == 0;
    const char *queued = getenv("LUMORA_TRACE_QUEUED");
    state.queued_times = queued != nullptr && strcmp(queued, "1") == 0;
}

// Tells whether a code address lies in one of the program's own segments. Wrappers pass their
// return address; al_install_system also passes a function pointer. Before note_program has run
// there are no ranges and the answer is false, which means pass through.
bool from_program(const void *caller)
{
    auto at = reinterpret_cast<std::uintptr_t>(caller);
    for (int i = 0; i < state.program_ranges; ++i) {
        if (at >= state.program[i].begin && at < state.program[i].end) {
            return true;
        }
    }
    return false;
}

// Looks for name as a whole entry of the comma-separated list. A wrapper must ask with exactly the
// name it exports. Spaces are not trimmed, so a blank next to a comma prevents a match.
bool failing(const char *name)
{
    if (state.fail == nullptr) {
        return false;
    }
    size_t length = strlen(name);
    // A hit inside a longer name is rejected and the search goes on behind it. For the name
    // al_load_bitmap, the list "al_load_bitmap_f,al_load_bitmap" first hits at 0, where '_'
    // follows, then at 17, between a comma and the end, and gives true.
    for (const char *at = state.fail; (at = strstr(at, name)) != nullptr; at += length) {
        // The test for the start of the list comes first, so at[-1] is never read in front of the
        // string.
        bool starts = at == state.fail || at[-1] == ',';
        bool ends = at[length] == '\0' || at[length] == ',';
        if (starts && ends) {
            return true;
        }
    }
    return false;
}

// Joins seconds and nanoseconds in one 64-bit count: 12 s and 345 ns give 12000000345.
long long now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Writes one finished line. The end time is read in here, so whatever a wrapper does between the
// real call and emit counts towards the interval.
void write_line(long long start, const char *name, const char *details)
{
    if (state.fd < 0) {
        return;
    }
    char line[512];
    // The size passed is one less than the buffer, which keeps a byte for the newline. The space
    // before the details is left out when there are none, so a bare call has no trailing blank.
    int used = snprintf(line, sizeof line - 1, "%lld %lld %s%s%s", start, now(), name,
                        details[0] != '\0' ? " " : "", details);
    // snprintf returns the length the full text would have had, which can exceed the buffer. A
    // result of 600 is cut to 510, the newline goes to index 510 in place of the terminator, and
    // 511 bytes are written.
    used = used < static_cast<int>(sizeof line) - 1 ? used : static_cast<int>(sizeof line) - 2;
    line[used++] = '\n';
    // One write per line keeps lines whole for a reader that follows the file.
    ssize_t written = write(state.fd, line, static_cast<size_t>(used));
    (void)written;
}

// For calls with neither arguments nor a result to show.
void emit(long long start, const char *name)
{
    write_line(start, name, "");
}

// Formats the part after the name. The attribute lets the compiler check the arguments against the
// format; the numbers 3 and 4 are the positions of the format and the first value, and must follow
// any change to the parameters.
__attribute__((format(printf, 3, 4))) void emit(long long start, const char *name,
                                                const char *format, ...)
{
    // Longer details, such as a very long file name, are cut to 399 characters.
    char details[400];
    va_list args;
    va_start(args, format);
    vsnprintf(details, sizeof details, format, args);
    va_end(args);
    write_line(start, name, details);
}

// Finds the next definition of name after this library in the search order, which is the one the
// wrapper hides. F must match the real signature exactly, since the cast checks nothing. Callers
// keep the result in a static local, so the lookup happens once for each wrapper.
template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Reduces a pointer to a word that does not vary between runs as an address would. It only
// compares with null and never reads through the pointer, which matters to the destroy wrappers:
// they call it after the object is gone.
const char *handle(const void *p)
{
    return p != nullptr ? "ok" : "null";
}

// Names a source by comparing it with the ones the library hands out now. Timer or user sources,
// null, and the source of a display other than the remembered one all give "other".
const char *source_name(ALLEGRO_EVENT_SOURCE *source)
{
    static auto keyboard_source = real<ALLEGRO_EVENT_SOURCE *(*)()>("al_get_keyboard_event_source");
    static auto display_source =
        real<ALLEGRO_EVENT_SOURCE *(*)(ALLEGRO_DISPLAY *)>("al_get_display_event_source");
    // The null test comes first because the library can return null for the keyboard source;
    // without it a null source would be reported as "keyboard".
    if (source != nullptr && source == keyboard_source()) {
        return "keyboard";
    }
    if (source != nullptr && state.display != nullptr && source == display_source(state.display)) {
        return "display";
    }
    return "other";
}

// The event taken, as "type=T keycode=K" for key events, "type=T x,y WxH"
// for exposes and resizes, "type=T" for the rest.
void describe(const ALLEGRO_EVENT *event, char *out, size_t size)
{
    unsigned type = event->type;
    int used = 0;
    // The range also takes in ALLEGRO_EVENT_KEY_CHAR, whose value lies between the two.
    if (type >= ALLEGRO_EVENT_KEY_DOWN && type <= ALLEGRO_EVENT_KEY_UP) {
        used = snprintf(out, size, "type=%u keycode=%d", type, event->keyboard.keycode);
    } else if (type == ALLEGRO_EVENT_DISPLAY_EXPOSE || type == ALLEGRO_EVENT_DISPLAY_RESIZE) {
        used = snprintf(out, size, "type=%u %d,%d %dx%d", type, event->display.x, event->display.y,
                        event->display.width, event->display.height);
    } else {
        used = snprintf(out, size, "type=%u", type);
    }
    // Adds the time only if the first part fitted whole. used is the untruncated length, so
    // otherwise out + used would point past the buffer and the remaining size would wrap round.
    if (state.queued_times && used > 0 && static_cast<size_t>(used) < size) {
        // The event's time stamp is on the library's clock, which counts
        // from its installation: its age converts it to the trace's clock.
        static auto library_time = real<double (*)()>("al_get_time");
        // With a library time of 2.5 s and a time stamp of 2.25 s the age is 0.25 s. If now()
        // gives 9000000000, the event was queued at 8750000000.
        double age = library_time() - event->any.timestamp;
        long long queued = now() - static_cast<long long>(age * 1e9);
        snprintf(out + used, size - static_cast<size_t>(used), " queued=%lld", queued);
    }
}

// This has to be a macro: it must expand in the wrapper itself to give the address the wrapper
// returns to. Inside a helper function it would give an address in this library, and no call would
// count as the program's.
#define CALLER __builtin_return_address(0)

} // namespace

extern "C" {

// Applies to every caller, not just the program, and writes no line. When libraries are kept it
// reports success (0) without closing anything.
int dlclose(void *library)
{
    static auto call = real<int (*)(void *)>("dlclose");
    return state.keep_libraries ? 0 : call(library);
}

// Set-up and tear-down ------------------------------------------------------

bool al_install_system(int version, int (*atexit_ptr)(void (*)(void)))
{
    static auto call = real<bool (*)(int, int (*)(void (*)(void)))>("al_install_system");
    // The wrappers below share this pattern: a caller outside the program goes straight to the
    // real function, with no line and no injected failure. For the program, the start time is
    // taken, the real call made, the line written and the result returned unchanged.
    if (!from_program(CALLER)) {
        return call(version, atexit_ptr);
    }
    long long start = now();
    // The C run time links atexit into each program, so the routine handed
    // over is expected inside the program, not in a shared library.
    const char *exit_routine = "null";
    if (atexit_ptr != nullptr) {
        // The same range test, used here on the address of a function instead of a return address.
        exit_routine = from_program(reinterpret_cast<const void *>(atexit_ptr)) ? "program" : "library";
    }
    // An injected failure never reaches the library, so nothing is set up and the exit routine is
    // not registered. The line ends in "= 0", just as for a real failure.
    bool result = failing("al_install_system") ? false : call(version, atexit_ptr);
    emit(start, "al_install_system", "version=%d atexit=%s = %d", version, exit_routine, result);
    return result;
}

// After an injected failure the keyboard really is not installed, so later calls into the library
// meet that state too.
bool al_install_keyboard()
{
    static auto call = real<bool (*)()>("al_install_keyboard");
    if (!from_program(CALLER)) {
        return call();
    }
    long long start = now();
    bool result = failing("al_install_keyboard") ? false : call();
    emit(start, "al_install_keyboard", "= %d", result);
    return result;
}

bool al_init_image_addon()
{
    static auto call = real<bool (*)()>("al_init_image_addon");
    if (!from_program(CALLER)) {
        return call();
    }
    long long start = now();
    bool result = failing("al_init_image_addon") ? false : call();
    emit(start, "al_init_image_addon", "= %d", result);
    return result;
}

ALLEGRO_DISPLAY *al_create_display(int w, int h)
{
    static auto call = real<ALLEGRO_DISPLAY *(*)(int, int)>("al_create_display");
    if (!from_program(CALLER)) {
        return call(w, h);
    }
    long long start = now();
    ALLEGRO_DISPLAY *result = failing("al_create_display") ? nullptr : call(w, h);
    // Stored even when null, so that after a failed creation no later line is matched to an older
    // display. Displays created by library code do not get this far and are not remembered.
    state.display = result;
    emit(start, "al_create_display", "%d %d = %s", w, h, handle(result));
    return result;
}

ALLEGRO_EVENT_QUEUE *al_create_event_queue()
{
    static auto call = real<ALLEGRO_EVENT_QUEUE *(*)()>("al_create_event_queue");
    if (!from_program(CALLER)) {
        return call();
    }
    long long start = now();
    ALLEGRO_EVENT_QUEUE *result = failing("al_create_event_queue") ? nullptr : call();
    emit(start, "al_create_event_queue", "= %s", handle(result));
    return result;
}

ALLEGRO_EVENT_SOURCE *al_get_keyboard_event_source()
{
    static auto call = real<ALLEGRO_EVENT_SOURCE *(*)()>("al_get_keyboard_event_source");
    if (!from_program(CALLER)) {
        return call();
    }
    long long start = now();
    ALLEGRO_EVENT_SOURCE *result = call();
    emit(start, "al_get_keyboard_event_source", "= %s", handle(result));
    return result;
}

ALLEGRO_EVENT_SOURCE *al_get_display_event_source(ALLEGRO_DISPLAY *display)
{
    static auto call = real<ALLEGRO_EVENT_SOURCE *(*)(ALLEGRO_DISPLAY *)>("al_get_display_event_source");
    if (!from_program(CALLER)) {
        return call(display);
    }
    long long start = now();
    ALLEGRO_EVENT_SOURCE *result = call(display);
    // The null test keeps a null argument from matching the remembered display while that is still
    // null.
    emit(start, "al_get_display_event_source", "%s = %s",
         display != nullptr && display == state.display ? "display" : "other", handle(result));
    return result;
}

void al_register_event_source(ALLEGRO_EVENT_QUEUE *queue, ALLEGRO_EVENT_SOURCE *source)
{
    static auto call = real<void (*)(ALLEGRO_EVENT_QUEUE *, ALLEGRO_EVENT_SOURCE *)>("al_register_event_source");
    if (!from_program(CALLER)) {
        call(queue, source);
        return;
    }
    long long start = now();
    // The name is worked out before the real call; the lookups use the real functions and so add
    // no lines of their own.
    const char *name = source_name(source);
    call(queue, source);
    emit(start, "al_register_event_source", "%s", name);
}

ALLEGRO_BITMAP *al_load_bitmap(const char *filename)
{
    static auto call = real<ALLEGRO_BITMAP *(*)(const char *)>("al_load_bitmap");
    if (!from_program(CALLER)) {
        return call(filename);
    }
    long long start = now();
    ALLEGRO_BITMAP *result = failing("al_load_bitmap") ? nullptr : call(filename);
    // Passing null to %s is undefined, so a null name is replaced for the line only; the library
    // still receives what the program passed.
    emit(start, "al_load_bitmap", "%s = %s", filename != nullptr ? filename : "(null)", handle(result));
    return result;
}

void al_destroy_bitmap(ALLEGRO_BITMAP *bitmap)
{
    static auto call = real<void (*)(ALLEGRO_BITMAP *)>("al_destroy_bitmap");
    if (!from_program(CALLER)) {
        call(bitmap);
        return;
    }
    long long start = now();
    call(bitmap);
    // Shows whether the program passed a bitmap or null; the bitmap itself no longer exists here.
    emit(start, "al_destroy_bitmap", "%s", handle(bitmap));
}

bool al_acknowledge_resize(ALLEGRO_DISPLAY *display)
{
    static auto call = real<bool (*)(ALLEGRO_DISPLAY *)>("al_acknowledge_resize");
    if (!from_program(CALLER)) {
        return call(display);
    }
    long long start = now();
    // Must come before the size is read below, because acknowledging is what makes the display
    // take its new size.
    bool result = call(display);
    // The size the drawing follows from now on.
    static auto width = real<int (*)(ALLEGRO_DISPLAY *)>("al_get_display_width");
    static auto height = real<int (*)(ALLEGRO_DISPLAY *)>("al_get_display_height");
    // A resize to 800 by 600 of the remembered display gives "display = 1 800x600". A null display
    // is logged as 0x0 without asking for its size.
    emit(start, "al_acknowledge_resize", "%s = %d %dx%d",
         display != nullptr && display == state.display ? "display" : "other", result,
         display != nullptr ? width(display) : 0, display != nullptr ? height(display) : 0);
    return result;
}

void al_uninstall_keyboard()
{
    static auto call = real<void (*)()>("al_uninstall_keyboard");
    if (!from_program(CALLER)) {
        call();
        return;
    }
    long long start = now();
    call();
    emit(start, "al_uninstall_keyboard");
}

// Recorded only when the program calls it directly. When the C library runs it as an exit routine,
// the return address lies outside the program and the call just passes through.
void al_uninstall_system()
{
    static auto call = real<void (*)()>("al_uninstall_system");
    if (!from_program(CALLER)) {
        call();
        return;
    }
    long long start = now();
    call();
    // Writing the line needs only the system clock and the descriptor, so it still works once
    // Allegro is shut down.
    emit(start, "al_uninstall_system");
}

// Drawing -------------------------------------------------------------------

ALLEGRO_COLOR al_map_rgb_f(float r, float g, float b)
{
    static auto call = real<ALLEGRO_COLOR (*)(float, float, float)>("al_map_rgb_f");
    if (!from_program(CALLER)) {
        return call(r, g, b);
    }
    long long start = now();
    ALLEGRO_COLOR result = call(r, g, b);
    // %g keeps six significant digits, so a float 0.1, which is about 0.100000001 as a double, is
    // written as 0.1.
    emit(start, "al_map_rgb_f", "%g %g %g", static_cast<double>(r), static_cast<double>(g),
         static_cast<double>(b));
    return result;
}

void al_clear_to_color(ALLEGRO_COLOR color)
{
    static auto call = real<void (*)(ALLEGRO_COLOR)>("al_clear_to_color");
    if (!from_program(CALLER)) {
        call(color);
        return;
    }
    long long start = now();
    call(color);
    // Logs the colour's stored components, alpha included, so the line can be compared with the
    // values in an earlier al_map_rgb_f line.
    emit(start, "al_clear_to_color", "%g %g %g %g", static_cast<double>(color.r),
         static_cast<double>(color.g), static_cast<double>(color.b), static_cast<double>(color.a));
}

void al_draw_bitmap(ALLEGRO_BITMAP *bitmap, float dx, float dy, int flags)
{
    static auto call = real<void (*)(ALLEGRO_BITMAP *, float, float, int)>("al_draw_bitmap");
    if (!from_program(CALLER)) {
        call(bitmap, dx, dy, flags);
        return;
    }
    long long start = now();
    call(bitmap, dx, dy, flags);
    emit(start, "al_draw_bitmap", "%s %g %g %d", handle(bitmap), static_cast<double>(dx),
         static_cast<double>(dy), flags);
}

void al_flip_display()
{
    static auto call = real<void (*)()>("al_flip_display");
    if (!from_program(CALLER)) {
        call();
        return;
    }
    // Any time the flip spends blocked inside the library shows as the gap between the two times
    // on its line.
    long long start = now();
    call();
    emit(start, "al_flip_display");
}

// Events --------------------------------------------------------------------

bool al_get_next_event(ALLEGRO_EVENT_QUEUE *queue, ALLEGRO_EVENT *ret_event)
{
    static auto call = real<bool (*)(ALLEGRO_EVENT_QUEUE *, ALLEGRO_EVENT *)>("al_get_next_event");
    if (!from_program(CALLER)) {
        return call(queue, ret_event);
    }
    long long start = now();
    bool result = call(queue, ret_event);
    char taken[64] = "";
    // The event is read only when one was taken; after a false result its contents mean nothing,
    // and taken stays empty.
    if (result) {
        describe(ret_event, taken, sizeof taken);
    }
    // An empty poll is recorded too, as "= 0". A key event reads like "= 1 type=10 keycode=59".
    emit(start, "al_get_next_event", "= %d%s%s", result, result ? " " : "", taken);
    return result;
}

void al_wait_for_event(ALLEGRO_EVENT_QUEUE *queue, ALLEGRO_EVENT *ret_event)
{
    static auto call = real<void (*)(ALLEGRO_EVENT_QUEUE *, ALLEGRO_EVENT *)>("al_wait_for_event");
    if (!from_program(CALLER)) {
        call(queue, ret_event);
        return;
    }
    long long start = now();
    ALLEGRO_EVENT own;
    ALLEGRO_EVENT *into = ret_event != nullptr ? ret_event : &own;
    // Returns only when an event has arrived, so the line appears after the wait and its interval
    // covers the whole time spent waiting.
    call(queue, into);
    char taken[64];
    describe(into, taken, sizeof taken);
    emit(start, "al_wait_for_event", "%s", taken);
}

// Calls that neither program should make. They are recorded so that a test
// can show their absence: waiting, timers, other sources and settings.

bool al_wait_for_event_timed(ALLEGRO_EVENT_QUEUE *queue, ALLEGRO_EVENT *ret_event, float secs)
{
    static auto call = real<bool (*)(ALLEGRO_EVENT_QUEUE *, ALLEGRO_EVENT *, float)>("al_wait_for_event_timed");
    if (!from_program(CALLER)) {
        return call(queue, ret_event, secs);
    }
    long long start = now();
    bool result = call(queue, ret_event, secs);
    // Logs the limit and whether an event came in time, such as "0.25 = 0" for a wait that ran
    // out. The event itself is not described.
    emit(start, "al_wait_for_event_timed", "%g = %d", static_cast<double>(secs), result);
    return result;
}

bool al_wait_for_event_until(ALLEGRO_EVENT_QUEUE *queue, ALLEGRO_EVENT *ret_event,
                             ALLEGRO_TIMEOUT *timeout)
{
    static auto call =
        real<bool (*)(ALLEGRO_EVENT_QUEUE *, ALLEGRO_EVENT *, ALLEGRO_TIMEOUT *)>("al_wait_for_event_until");
    if (!from_program(CALLER)) {
        return call(queue, ret_event, timeout);
    }
    long long start = now();
    bool result = call(queue, ret_event, timeout);
    // Only the result is logged; the timeout is an opaque object with no value to print.
    emit(start, "al_wait_for_event_until", "= %d", result);
    return result;
}

void al_rest(double seconds)
{
    static auto call = real<void (*)(double)>("al_rest");
    if (!from_program(CALLER)) {
        call(seconds);
        return;
    }
    long long start = now();
    call(seconds);
    // The requested time stands beside the measured interval, so the two can be compared.
    emit(start, "al_rest", "%g", seconds);
}

bool al_wait_for_vsync()
{
    static auto call = real<bool (*)()>("al_wait_for_vsync");
    if (!from_program(CALLER)) {
        return call();
    }
    long long start = now();
    bool result = call();
    emit(start, "al_wait_for_vsync", "= %d", result);
    return result;
}

ALLEGRO_TIMER *al_create_timer(double speed_secs)
{
    static auto call = real<ALLEGRO_TIMER *(*)(double)>("al_create_timer");
    if (!from_program(CALLER)) {
        return call(speed_secs);
    }
    long long start = now();
    ALLEGRO_TIMER *result = call(speed_secs);
    // The speed is in seconds per tick: a 60 Hz timer is logged as 0.0166667.
    emit(start, "al_create_timer", "%g = %s", speed_secs, handle(result));
    return result;
}

bool al_install_mouse()
{
    static auto call = real<bool (*)()>("al_install_mouse");
    if (!from_program(CALLER)) {
        return call();
    }
    long long start = now();
    bool result = call();
    emit(start, "al_install_mouse", "= %d", result);
    return result;
}

void al_set_new_display_flags(int flags)
{
    static auto call = real<void (*)(int)>("al_set_new_display_flags");
    if (!from_program(CALLER)) {
        call(flags);
        return;
    }
    long long start = now();
    call(flags);
    emit(start, "al_set_new_display_flags", "%d", flags);
}

void al_set_new_display_option(int option, int value, int importance)
{
    static auto call = real<void (*)(int, int, int)>("al_set_new_display_option");
    if (!from_program(CALLER)) {
        call(option, value, importance);
        return;
    }
    long long start = now();
    call(option, value, importance);
    // The three values appear as plain numbers in the order of the parameters: option, value,
    // importance.
    emit(start, "al_set_new_display_option", "%d %d %d", option, value, importance);
}

void al_set_window_title(ALLEGRO_DISPLAY *display, const char *title)
{
    static auto call = real<void (*)(ALLEGRO_DISPLAY *, const char *)>("al_set_window_title");
    if (!from_program(CALLER)) {
        call(display, title);
        return;
    }
    long long start = now();
    call(display, title);
    // As in al_load_bitmap, null is replaced for the line only. The title is written as it is, so
    // spaces in it are not marked off from the other fields.
    emit(start, "al_set_window_title", "%s", title != nullptr ? title : "(null)");
}

void al_destroy_display(ALLEGRO_DISPLAY *display)
{
    static auto call = real<void (*)(ALLEGRO_DISPLAY *)>("al_destroy_display");
    if (!from_program(CALLER)) {
        call(display);
        return;
    }
    long long start = now();
    call(display);
    // Runs after the display is gone, so it may test the pointer but must not ask the library
    // about it.
    emit(start, "al_destroy_display", "%s", handle(display));
}

void al_destroy_event_queue(ALLEGRO_EVENT_QUEUE *queue)
{
    static auto call = real<void (*)(ALLEGRO_EVENT_QUEUE *)>("al_destroy_event_queue");
    if (!from_program(CALLER)) {
        call(queue);
        return;
    }
    long long start = now();
    call(queue);
    emit(start, "al_destroy_event_queue", "%s", handle(queue));
}

void al_shutdown_image_addon()
{
    static auto call = real<void (*)()>("al_shutdown_image_addon");
    if (!from_program(CALLER)) {
        call();
        return;
    }
    long long start = now();
    call();
    emit(start, "al_shutdown_image_addon");
}

void al_set_target_bitmap(ALLEGRO_BITMAP *bitmap)
{
    static auto call = real<void (*)(ALLEGRO_BITMAP *)>("al_set_target_bitmap");
    if (!from_program(CALLER)) {
        call(bitmap);
        return;
    }
    long long start = now();
    call(bitmap);
    // "null" here records that the program passed a null target, not that the call failed; the
    // real function returns nothing.
    emit(start, "al_set_target_bitmap", "%s", handle(bitmap));
}

} // extern "C"
