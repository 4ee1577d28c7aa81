// Lumora1: shows "smajlik.png" on a white 640 x 480 window and ends at the
// first key press or window event that is not the window system's own
// housekeeping.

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
        static const char lost[] = "lumora1: lost the connection to the display\n";
        ssize_t written = write(STDERR_FILENO, lost, sizeof lost - 1);
        (void)written;
        _exit(2);
    });
#endif

    // Without a compositor the X server keeps no copy of a covered window,
    // so the library is asked to say when part of it must be painted again.
    al_set_new_display_flags(ALLEGRO_GENERATE_EXPOSE_EVENTS);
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

    // Drawing
    //--------------------------------------------------------------------------
    al_draw_bitmap(picture, 10.0F, 10.0F, 0);
    al_flip_display();

    // Waiting
    //--------------------------------------------------------------------------
    // The window system's own housekeeping does not end the wait. A window
    // manager gives the new window focus as soon as it maps, before anyone
    // has acted, so focus switches change nothing. A part of the window that
    // was covered, or not yet shown, and a window that was given another
    // size get the whole frame painted again. The first key event or any
    // other window event, such as the close request, ends the wait.
    ALLEGRO_EVENT event;
    for (;;) {
        al_wait_for_event(queue, &event);
        if (event.type == ALLEGRO_EVENT_DISPLAY_SWITCH_IN ||
            event.type == ALLEGRO_EVENT_DISPLAY_SWITCH_OUT) {
            continue;
        }
        if (event.type == ALLEGRO_EVENT_DISPLAY_RESIZE) {
            al_acknowledge_resize(display);
        } else if (event.type != ALLEGRO_EVENT_DISPLAY_EXPOSE) {
            break;
        }
        al_clear_to_color(white);
        al_draw_bitmap(picture, 10.0F, 10.0F, 0);
        al_flip_display();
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
