/* The reference: the smallest ncurses program that draws a screen and
   echoes keys. */
#include <curses.h>

int main(void) {
    initscr();
    cbreak();
    echo();
    mvaddstr(0, 0, "ncurses ready: type");
    refresh();
    for (;;) {
        int c = getch();
        if (c == 'q' || c == ERR) break;
    }
    endwin();
    return 0;
}
