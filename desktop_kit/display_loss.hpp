// The X display going away under the GTK back-end. Nothing of the desktop works without its display:
// when the X connection breaks, the program writes one line on standard error ("[desktop_kit] error:
// lost the connection to the display {name}; the program ends") and ends at once with status 1, without
// running static destructors under threads that still run. GDK's own handler would end it without a word.
//
//     {
//         DisplaySetupGuard guard;          // before GDK opens the display
//         if (!gtk_init_check(...)) ...;
//     }
//     end_when_display_lost();             // GDK put its own handler in place meanwhile
//
// Xlib's headers stay in display_loss.cpp, compiled alone: their macros (None, Status, True, ...) would
// clash with code around them.
#pragma once

namespace desktop_kit {

inline constexpr int display_lost_status = 1;

// Makes a broken X connection end the program as above; any thread, any time after GDK's set-up.
void end_when_display_lost();

// Covers GDK's display set-up. There the graphics library's GL probe reads X replies without checking
// them and faults when the server has just gone: a fault while a connection of the guard's own to the
// same display has hung up is the display going away and ends the program as above; any other fault
// goes on to the disposition there was before. Main thread; one at a time.
class DisplaySetupGuard {
public:
    DisplaySetupGuard();
    ~DisplaySetupGuard();
    DisplaySetupGuard(const DisplaySetupGuard&) = delete;
    DisplaySetupGuard& operator=(const DisplaySetupGuard&) = delete;

private:
    void* probe_ = nullptr;  // the guard's own X connection; none without an X display
};

}  // namespace desktop_kit
