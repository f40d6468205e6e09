// The console program's input, the part that is the same on every system: keys and answers taken
// from the look-ahead byte that each system's Fill provides (linux/ProbeConsole.cpp,
// win32/ProbeConsole.cpp).
#include "ProbeConsole.h"

#include <cctype>

bool TProbeConsole::KeyPressed() { return Fill(false) == TFill::Byte; }

int TProbeConsole::ReadKey()
{
    if (Fill(false) != TFill::Byte)
        return -1;
    int c = fPending;
    fPending = -1;
    return c;
}

void TProbeConsole::WaitChar()
{
    if (Fill(true) == TFill::Byte)
        fPending = -1;
}

TProbeConsole::TAnswer TProbeConsole::ReadWord(char *buf, std::size_t cap)
{
    if (cap == 0)
        return TAnswer::TooLong;
    buf[0] = '\0';
    // The answer is typed in the user's own mode: echoed and editable.
    SetKeyMode(false);
    std::size_t len = 0;
    bool tooLong = false;
    TFill f;
    while ((f = Fill(true)) == TFill::Byte && std::isspace(fPending))
        fPending = -1;
    while (f == TFill::Byte && !std::isspace(fPending)) {
        if (len + 1 < cap)
            buf[len++] = static_cast<char>(fPending);
        else
            tooLong = true;
        fPending = -1;
        f = Fill(true);
    }
    if (f == TFill::Byte) {
        // The delimiter is consumed. On a terminal the rest of the typed line goes with it, so
        // that it is not taken for keys afterwards.
        int delimiter = fPending;
        fPending = -1;
        if (fTerminal && delimiter != '\n') {
            while (Fill(false) == TFill::Byte) {
                int c = fPending;
                fPending = -1;
                if (c == '\n')
                    break;
            }
        }
    }
    SetKeyMode(true);
    if (f == TFill::Interrupted) {
        buf[0] = '\0';
        return TAnswer::Interrupted;
    }
    if (tooLong) {
        buf[0] = '\0';
        return TAnswer::TooLong;
    }
    buf[len] = '\0';
    return len ? TAnswer::Word : TAnswer::Empty;
}
