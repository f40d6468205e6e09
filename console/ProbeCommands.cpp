/*
 * Prints the console program's texts and handles its notifications and keys, always writing
 * through Out(), which is the stream given to SetProbeOutput or standard output. QueryText wraps
 * the library's text queries with one retry when the buffer is too small. The usage, help and list
 * printers build on it. ProbeCallBack turns each notification into an Italian line. ProbeKey reads
 * prompt answers through Ask into the shared gText buffer, then hands the first character or the
 * whole word to the library.
 */
#include "ProbeCommands.h"

#include <cstring>
#include <vector>

#include "ProbeConsole.h"

namespace {

std::FILE *gOut = nullptr;

// Resolved on every write, so a later SetProbeOutput redirects all output that follows, and null
// falls back to standard output.
std::FILE *Out() { return gOut ? gOut : stdout; }

void Say(const char *text) { std::fputs(text, Out()); }

// The answer to a prompt, and the data to write.
char gText[256];

// Largest text the program asks the library for after a "does not fit" answer.
constexpr int32_t kMaxQuery = 1 << 20;

// Reads the answer to a prompt into gText. False when a termination signal interrupted it; an
// answer too long for the buffer counts as no answer.
bool Ask(TProbeConsole &console, const char *prompt)
{
    console.AnswerMode();
    Say(prompt);
    std::fflush(Out());
    return console.ReadWord(gText, sizeof gText) != TProbeConsole::TAnswer::Interrupted;
}

} // namespace

void SetProbeOutput(std::FILE *out) { gOut = out; }

std::string QueryText(int32_t(TBAPI *query)(char *, int32_t *), int32_t capacity)
{
    // One byte beyond capacity, zero-filled, so the text keeps a terminator even when the library
    // fills every byte it was offered.
    std::vector<char> buf(static_cast<std::size_t>(capacity) + 1, '\0');
    int32_t size = capacity;
    int32_t r = query(buf.data(), &size);
    // The retry happens only once and only when the named size is larger but at most kMaxQuery.
    // For example, capacity 255 and a reply naming 600 make a second call with a 601-byte buffer.
    // A reply naming more than 1 << 20 leaves r as TB_BUFFER_TOO_SMALL, so the result is empty.
    if (r == TB_BUFFER_TOO_SMALL && size > capacity && size <= kMaxQuery) {
        capacity = size;
        buf.assign(static_cast<std::size_t>(capacity) + 1, '\0');
        r = query(buf.data(), &size);
    }
    if (r != TB_OK)
        return std::string();
    // strnlen stops at the first NUL or at capacity, whichever comes first.
    return std::string(buf.data(), strnlen(buf.data(), static_cast<std::size_t>(capacity)));
}

#if !defined(_WIN32)
namespace {

// Why the port map lists nothing although a file was named (a refused file), or empty.
std::string PortMapProblem()
{
    tb_serial_port_info *ports = nullptr;
    int32_t count = 0;
    char problem[512] = "";
    int32_t size = sizeof problem;
    // If the listing call itself fails, the result is empty, and PrintUsage then prints no extra
    // reason.
    if (tb_list_serial_ports(&ports, &count, problem, &size) != 0)
        return std::string();
    tb_free_serial_ports(ports);
    return problem;
}

} // namespace
#endif

void PrintUsage()
{
    // Longer model lists are fetched through QueryText's retry rather than cut at 255.
    std::string models = QueryText(TBModelsSupported, 255);
    Say("Usage:\n");
    Say("\n");
    Say(" cardprobe <MODEL> [COM]\n");
    Say("\n");
    std::fprintf(Out(), "MODELS: %s\n", models.c_str());
    std::string ports = QueryText(TBPortsAvailable, 255);
    std::fprintf(Out(), "PORTS : %s\n", ports.c_str());
#if !defined(_WIN32)
    // An empty list because the map file was refused: the reason, on standard error.
    if (ports.empty()) {
        const std::string problem = PortMapProblem();
        if (!problem.empty()) {
            // Flushing first keeps the standard-output lines ahead of the message when both
            // streams reach the same terminal.
            std::fflush(Out());
            std::fprintf(stderr, "cardprobe: no ports: %s\n", problem.c_str());
        }
    }
#endif
    std::string usbPort = QueryText(TBUSBCOMPort, 10);
    std::fprintf(Out(), "USB Com Port: %s\n", usbPort.c_str());
    std::fflush(Out());
}


int PrintPortList()
{
#if !defined(_WIN32)
    tb_serial_port_info *ports = nullptr;
    int32_t count = 0;
    char problem[512] = "";
    int32_t size = sizeof problem;
    const int32_t r = tb_list_serial_ports(&ports, &count, problem, &size);
    if (r != 0) {
        std::fprintf(stderr, "cardprobe: the ports cannot be listed: %s\n", problem);
        return 1;
    }
    // With no ports, ": reason" is appended only when the library wrote a non-empty problem text.
    if (count == 0)
        std::fprintf(Out(), "ports: none%s%s\n", problem[0] != '\0' ? ": " : "", problem);
    for (int32_t i = 0; i < count; ++i) {
        const tb_serial_port_info &p = ports[i];
        // An empty driver prints as "-" so every line keeps the same number of fields.
        std::fprintf(Out(), "%-8s %-20s %-24s %s", p.port, p.device, p.deviceName, p.driver[0] ? p.driver : "-");
        if (p.usb) {
            // Masking to the low 16 bits means %04x always prints exactly four hex digits per id.
            std::fprintf(Out(), " USB %04x:%04x", static_cast<unsigned>(p.vendorId) & 0xFFFFu,
                         static_cast<unsigned>(p.productId) & 0xFFFFu);
            if (p.manufacturer[0] != '\0' || p.product[0] != '\0')
                std::fprintf(Out(), " \"%s%s%s\"", p.manufacturer, p.manufacturer[0] && p.product[0] ? " " : "",
                             p.product);
            if (p.serialNumber[0] != '\0')
                std::fprintf(Out(), " serial %s", p.serialNumber);
        }
        std::fputs("\n", Out());
    }
    tb_free_serial_ports(ports);
    std::fprintf(Out(), "USB Com Port: %s\n", QueryText(TBUSBCOMPort, 10).c_str());
    std::fflush(Out());
    return 0;
#else
    // This build has no detailed listing; it prints the plain ports text and always returns 0.
    std::fprintf(Out(), "PORTS : %s\n", QueryText(TBPortsAvailable, 255).c_str());
    std::fflush(Out());
    return 0;
#endif
}

void PrintHelp()
{
    Say("Usage: cardprobe [--exit-code] MODEL [PORT]\n"
        "       cardprobe --list | --help | --version\n"
        "\n"
        "Starts a reader of MODEL on PORT (a port name such as COM5, or a device path; without\n"
        "PORT the USB-serial adapter's port), prints every notification and takes single keys:\n"
        "  Q quit, C coercivity, T working track, W write a card, H the command list.\n"
        "Without arguments it lists the models, the serial ports and the adapter's port and exits\n"
        "with -1; --list shows each port's device, driver and USB adapter and exits with 0.\n"
        "A reader that does not start ends the program with 0, or with 1 after --exit-code.\n"
        "TOLVABADGE_PORTMAP names a port map file to use instead of the machine's ports.\n"
        "\n");
    std::fprintf(Out(), "MODELS: %s\n", QueryText(TBModelsSupported, 255).c_str());
    std::fflush(Out());
}

void PrintCommandList()
{
    Say("COMANDI:\n");
    Say("Q = uscita\n");
    // Only this line holds a code page 1252 character (the accented a), so only it needs
    // converting for the terminal.
    Say(TerminalText("C = setta coercitivit\xE0 tessere (loco - hico)\n").c_str());
    Say("T = setta traccia di lavoro\n");
    Say("W = scrivi dati sulla tessera\n");
    Say("H = visualizza questa lista\n");
    std::fflush(Out());
}

void PrintCardData(const char *data)
{
    // Each carriage return starts a new line with the track before it; the last track goes on a
    // line of its own as well when the data holds several, so that no two tracks share a line.
    Say("letta tessera: ");
    std::string segment;
    bool split = false;
    // Tracing "AAA\rBBB" gives "letta tessera: \nAAA\nBBB\n". "AAA" alone gives "letta tessera:
    // AAA\n". "AAA\r" gives "letta tessera: \nAAA\n", because an empty last segment adds no extra
    // break.
    for (const char *p = data; *p; ++p) {
        if (*p == '\r') {
            Say("\n");
            Say(segment.c_str());
            segment.clear();
            split = true;
        } else {
            segment += *p;
        }
    }
    if (split && !segment.empty())
        Say("\n");
    Say(segment.c_str());
    Say("\n");
}

void TBAPI ProbeCallBack(int32_t hReader, uint32_t code, uint32_t value, int32_t userData)
{
    // Only userData 0 is acted on; any other value prints a notice and nothing more.
    if (userData != 0) {
        Say("Invalid UserData\n");
        std::fflush(Out());
        return;
    }
    char buffer[256];
    int32_t size;
    switch (code) {
    case NOTIFY_BAD_CRC: Say("Errore CRC Tessera\n"); break;
    case NOTIFY_BAD_INSERT: Say("Blank Track\n"); break;
    case NOTIFY_CARD_STATUS:
        // Card status values other than these three print nothing.
        if (value == TB_CARD_ABSENT)
            Say("Lettore vuoto\n");
        else if (value == TB_CARD_INSERTED)
            Say("tessera inserita\n");
        else if (value == TB_CARD_PARTLY_INSERTED)
            Say("tessera inserita parzialmente\n");
        break;
    case NOTIFY_READ_FAILED: Say("Errore in lettura tessera\n"); break;
    case NOTIFY_ERROR:
        // 255 is offered to the library, and byte 255 is forced to NUL, so printing stays inside
        // the 256-byte buffer even when the library writes no terminator.
        size = 255;
        if (TBGetLastError(hReader, buffer, &size) == TB_OK) {
            buffer[255] = '\0';
            Say(buffer);
            Say("\n");
        } else {
            Say("error on TBGetLastError\n");
        }
        break;
    case NOTIFY_CARD_READ:
        // The card is ejected first, then the last card data is fetched and printed.
        TBEjectFront(hReader);
        size = 255;
        if (TBGetLastCardData(hReader, buffer, &size) == TB_OK) {
            buffer[255] = '\0';
            PrintCardData(buffer);
        } else {
            Say("error on TBGetLastCardData\n");
        }
        break;
    case NOTIFY_RESTORED: Say("Attivo\n"); break;
    case NOTIFY_TIMEOUT: Say("TIMEOUT\n"); break;
    case NOTIFY_WRITTEN:
        TBEjectFront(hReader);
        Say("Scrittura OK\n");
        break;
    default: Say("Codice sconosciuto\n"); break;
    }
    std::fflush(Out());
}

bool ProbeKey(int key, int32_t handle, TProbeConsole &console)
{
    // Clearing gText makes each command start from an empty answer. An interrupted prompt returns
    // false without acting, just as any key other than quit does.
    gText[0] = '\0';
    switch (key) {
    case 'c':
    case 'C': {
        if (!Ask(console, "Coercitivity (0=loco, 1=hico): "))
            return false;
        // Only the first character is checked, so "1abc" counts as 1. A too-long answer leaves
        // gText empty and is rejected here.
        if (gText[0] != '0' && gText[0] != '1') {
            Say("numero non valido\n");
            break;
        }
        int digit = gText[0] - '0';
        if (TBSetCoercitivity(handle, digit) < 0)
            std::fprintf(Out(), "error setting coercitivity to %d \n", digit);
        else
            std::fprintf(Out(), "coercitivity set to %d \n", digit);
        break;
    }
    case 't':
    case 'T': {
        if (!Ask(console, "Traccia (1-7): "))
            return false;
        // Accepted tracks run from 1 to 7, taken from the first character only.
        if (gText[0] < '1' || gText[0] > '7') {
            Say("numero traccia non valido\n");
            break;
        }
        int digit = gText[0] - '0';
        if (TBSetTrack(handle, digit) < 0)
            std::fprintf(Out(), "error setting track to %d \n", digit);
        else
            std::fprintf(Out(), "track set to %d \n", digit);
        break;
    }
    case 'w':
    case 'W':
        if (!Ask(console, "Dati da scrivere: "))
            return false;
        // An empty answer, a too-long answer and end of input all leave gText empty, so each of
        // them lands here.
        if (gText[0] == '\0') {
            Say("ERR: indicare dati da scrivere\n");
            break;
        }
        Say("scrittura dati\n");
        std::fflush(Out());
        // The data is one whitespace-delimited word, so anything typed after a space is not
        // written.
        if (TBWriteCard(handle, gText) < 0)
            Say("error in command write card\n");
        break;
    case 'h':
    case 'H': PrintCommandList(); break;
    case 'q':
    case 'Q': return true;
    default: break;
    }
    // Every key that does not quit ends with a flush, so prompts and results appear at once.
    std::fflush(Out());
    return false;
}
