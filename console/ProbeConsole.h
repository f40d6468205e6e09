// Keyboard and standard input of the console program.
//
// On a terminal the session runs in non-canonical, no-echo mode, so that one key press is one
// unechoed key; prompt answers are read in the user's own (canonical, echoing) mode. The
// terminal is restored on every exit path: orderly end, failed start, termination signals and
// fatal signals. When standard input is a pipe or a file, a key is simply the next byte.
//
// SIGINT, SIGTERM, SIGHUP and SIGQUIT do not kill the program outright: they wake every wait of
// this class, so the program can stop its reader, restore the terminal and then die of the
// signal (Reraise).
#pragma once
#include <csignal>
#include <cstddef>
#include <string>

// The program's texts are written in code page 1252. Converts one to the terminal's character set
// (the locale's LC_CTYPE, which the program takes from the environment at start): UTF-8, ISO 8859
// and the like get their own bytes; a character set that cannot hold a character (the plain C
// locale's ASCII) keeps the text as it is.
std::string TerminalText(const char *cp1252);

class TProbeConsole {
public:
    explicit TProbeConsole(int fd = 0);
    ~TProbeConsole();
    TProbeConsole(const TProbeConsole &) = delete;
    TProbeConsole &operator=(const TProbeConsole &) = delete;

    // Installs the signal handlers and, on a terminal, enters key mode.
    void Begin();
    // Restores the terminal and the default signal dispositions. Idempotent.
    void End();

    // True when a key is waiting; never blocks.
    bool KeyPressed();
    // The next key, without echo; -1 when there is none (end of input or a signal).
    int ReadKey();
    // Blocks for one character of input (or end of input, or a signal) and consumes it.
    void WaitChar();

    // Puts a terminal into the user's own mode for typing an answer; ReadWord does it as well,
    // but calling it before the prompt is shown leaves no moment in which a fast typist's answer
    // would go unechoed.
    void AnswerMode();

    enum class TAnswer { Word, Empty, TooLong, Interrupted };
    // Reads one whitespace-delimited word into buf (capacity cap, terminator included). A word
    // that does not fit is consumed to its end and reported as TooLong with buf empty, so none of
    // it is left behind to be taken for keys. At end of input the answer is Empty.
    TAnswer ReadWord(char *buf, std::size_t cap);

    // Sleeps until the calling thread's message queue has a message (or a timer due), a key is
    // waiting or a signal arrived.
    void Wait();

    // The termination signal received, or 0.
    int Signalled() const;
    // After End(): lets the received termination signal take its default effect.
    void Reraise() const;

private:
    enum class TFill { Byte, End, Interrupted, None };
    TFill Fill(bool block);
    void SetKeyMode(bool keys);

    int fFd;
    bool fTerminal = false;
    bool fBegun = false;
    int fPending = -1; // one byte of look-ahead
    bool fEof = false;
};
