// search_screen.h - the menu's printer search screen (entry 7).
#pragma once

#include "core/search.h"
#include "menu/terminal.h"

// The menu's search screen: clears the screen and shows each device being
// tried with its speed ("/dev/ttyS0 a 9600 bit/s"), the time spent and the
// search's upper bound, and how to cancel, until the search ends. Does not
// show the result.
SearchOutcome search_with_screen(Console &con);
