// Lumora2: a white 640 x 480 window that shows "smajlik.png" while Space is
// the last key seen, goes back to white at any other key, and ends at Escape.

#ifdef _WIN32
// The windowed build enters through WinMain below, not through the
// library's own entry.
#define ALLEGRO_NO_MAGIC_MAIN
#endif

#include <allegro5/allegro.h>
#include <allegro5/allegro_image.h>

#ifdef ALLEGRO_WITH_XWINDOWS
#include <X11/Xlib.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    // The command line has no effect.
    (void)argc;
    (void)argv;

    // Initialisation
    //--------------------------------------------------------------------------
    // The library's shutdown is registered to run at process exit, so it also
    // runs after the early returns below.
    if (!al_install_system(ALLEGRO_VERSION_INT, atexit)) {
        return 2;
    }
    // Without a keyboard there is no key source for the queue.
    if (!al_install_keyboard()) {
        return 2;
    }
    // A failed image add-on needs no check: loading then fails below.
    al_init_image_addon();

#ifdef ALLEGRO_WITH_XWINDOWS
    // When the X server goes away, Xlib's own handler calls exit() from each
    // thread that notices, the library's event thread among them, and the
    // racing exits can crash or hang the process. This one ends it at once,
    // with the status of a display that failed.
    XSetIOErrorHandler([](Display *) -> int {
        static const char lost[] = "lumora2: lost the connection to the display\n";
        ssize_t written = write(STDERR_FILENO, lost, sizeof lost - 1);
        (void)written;
        _exit(2);
    });
#endif

    ALLEGRO_DISPLAY *display = al_create_display(640, 480);
    if (display == nullptr) {
        return 2;
    }

    ALLEGRO_EVENT_QUEUE *queue = al_create_event_queue();
    if (queue == nullptr) {
        return 2;
    }
    al_register_event_source(queue, al_get_keyboard_event_source());
    al_register_event_source(queue, al_get_display_event_source(display));
    // A window manager may already have given the window another size, and
    // told so before the queue listened: the drawing follows the size the
    // window has now.
    al_acknowledge_resize(display);

    ALLEGRO_COLOR white = al_map_rgb_f(1.0F, 1.0F, 1.0F);
    // The new display's back buffer is the drawing target from here on.
    al_clear_to_color(white);

    ALLEGRO_BITMAP *picture = al_load_bitmap("smajlik.png");
    if (picture == nullptr) {
        printf("No bitmap.\n");
        return 1;
    }

    // The held event decides every frame. It starts with every byte zero, so
    // its key code is 0 until the first key event arrives.
    ALLEGRO_EVENT event;
    memset(&event, 0, sizeof event);
    ALLEGRO_EVENT taken;
    bool stop = false;

    // Main loop
    //--------------------------------------------------------------------------
    // Each pass takes at most one event and draws straight away: nothing in
    // the loop waits for an event or for time.
    while (!stop) {
        // Only key events replace the held event. Window events carry no key
        // code: the field that would hold one overlaps the window's width and
        // is otherwise left unset, so a focus switch, a close request or a
        // resize leaves the picture, and the decision to stop, as they were.
        if (al_get_next_event(queue, &taken)) {
            if (taken.type == ALLEGRO_EVENT_KEY_DOWN ||
                taken.type == ALLEGRO_EVENT_KEY_CHAR ||
                taken.type == ALLEGRO_EVENT_KEY_UP) {
                event = taken;
            } else if (taken.type == ALLEGRO_EVENT_DISPLAY_RESIZE) {
                // A window manager gave the window another size. The drawing
                // follows it, and the new area is painted white once, since a
                // pass that draws the picture makes no clear.
                al_acknowledge_resize(display);
                al_clear_to_color(white);
            }
        }

        // Drawing
        //----------------------------------------------------------------------
        // A pass that draws the picture makes no clear, so partly transparent
        // pixels of a picture build up from frame to frame; the picture in
        // assets/ has none.
        if (event.keyboard.keycode == ALLEGRO_KEY_SPACE) {
            al_draw_bitmap(picture, 10.0F, 10.0F, 0);
        } else {
            al_clear_to_color(white);
        }
        al_flip_display();

        if (event.keyboard.keycode == ALLEGRO_KEY_ESCAPE) {
            stop = true;
        }
    }

    // De-initialisation
    //--------------------------------------------------------------------------
    // Uninstalling the system also releases the display and the queue.
    al_destroy_bitmap(picture);
    al_uninstall_keyboard();
    al_uninstall_system();

    return 0;
}

#ifdef _WIN32
#include <windows.h>

// The windowed build's entry: hands main and the four arguments, unchanged,
// to the library's entry routine, which calls main and returns its status.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line,
                   int show)
{
    // ISO C++ forbids taking the address of main, but handing main itself
    // to the library is what this entry is for: the diagnostic is silenced
    // for this one statement.
#ifdef __GNUC__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
    return _WinMain(reinterpret_cast<void *>(&main), instance, previous,
                    command_line, show);
#ifdef __GNUC__
#pragma GCC diagnostic pop
#endif
}
#endif
