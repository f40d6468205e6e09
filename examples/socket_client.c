/* A client of the reader service tolvabadged over its Unix socket, in plain C with no library:
 * it connects, says hello, prints the readers of the welcome and then every event, one line each;
 * optionally it claims a reader and ejects its card first.
 *
 *   socket_client [-s SOCKET] [-n EVENTS] [-r BOOT:AFTER] [-c READER [-e front|back]]
 *
 *   -s SOCKET       the daemon's socket (default /run/tolvabadge/tolvabadged.sock)
 *   -n EVENTS       exit 0 after this many events (default: run until the daemon goes)
 *   -r BOOT:AFTER   resume: the events after number AFTER of daemon start BOOT
 *   -c READER       claim READER (its control lease, held until this program ends)
 *   -e SIDE         with -c: eject the card of READER to the front or the back
 *
 * The protocol is one JSON object per line (docs/service.md). Lines printed:
 *
 *   welcome BOOT last N
 *   reader ID MODEL PORT running|stopped
 *   result claim ok | result eject failed: CODE: TEXT
 *   event SEQ READER KIND [MASKED | STATUS | TEXT]
 *   gap FROM-TO REASON
 *
 * The daemon sends card numbers masked (and a token); the raw tracks only to users with the
 * card-data right, and this program never prints them. A user must be in the socket's group
 * (tolvabadge) to connect. Exit status: 0 done, 1 the daemon refused or closed the connection,
 * 2 bad arguments.
 *
 * The JSON reading below handles what the daemon sends (objects, arrays, strings with escapes,
 * numbers, true/false/null) well enough to pick out fields; a real program would use a JSON
 * library.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define MAX_LINE (16u * 1024u * 1024u)

/* A piece of a JSON text. */
typedef struct {
    const char *p;
    size_t n;
} span;

static const char *skip_space(const char *p, const char *end)
{
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n'))
        ++p;
    return p;
}

/* The end of the JSON value at p (NULL if it does not end before `end`). */
static const char *skip_value(const char *p, const char *end)
{
    int depth = 0;
    p = skip_space(p, end);
    do {
        if (p >= end)
            return NULL;
        if (*p == '"') {
            for (++p; p < end && *p != '"'; ++p)
                if (*p == '\\')
                    ++p;
            if (p >= end)
                return NULL;
            ++p;
        } else if (*p == '{' || *p == '[') {
            ++depth;
            ++p;
        } else if (*p == '}' || *p == ']') {
            --depth;
            ++p;
        } else if (depth > 0) {
            ++p; /* ',' ':' blanks and scalars inside a container */
        } else {
            while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\r' && *p != '\n')
                ++p;
        }
    } while (depth > 0);
    return p;
}

/* The value of `key` among the members of the object `obj`; 0 when it has none. */
static int field(span obj, const char *key, span *value)
{
    const char *p = skip_space(obj.p, obj.p + obj.n), *end = obj.p + obj.n;
    size_t keylen = strlen(key);
    if (p >= end || *p != '{')
        return 0;
    ++p;
    for (;;) {
        const char *name, *name_end;
        p = skip_space(p, end);
        if (p >= end || *p != '"')
            return 0;
        name = p + 1;
        name_end = skip_value(p, end);
        if (!name_end)
            return 0;
        p = skip_space(name_end, end);
        if (p >= end || *p != ':')
            return 0;
        p = skip_space(p + 1, end);
        value->p = p;
        p = skip_value(p, end);
        if (!p)
            return 0;
        value->n = (size_t)(p - value->p);
        if ((size_t)(name_end - 1 - name) == keylen && memcmp(name, key, keylen) == 0)
            return 1;
        p = skip_space(p, end);
        if (p >= end || *p != ',')
            return 0;
        ++p;
    }
}

/* The next element of the array `array` after `previous` (previous->p NULL: the first). */
static int element(span array, span *item)
{
    const char *end = array.p + array.n, *p;
    if (!item->p) {
        p = skip_space(array.p, end);
        if (p >= end || *p != '[')
            return 0;
        ++p;
    } else {
        p = skip_space(item->p + item->n, end);
        if (p >= end || *p != ',')
            return 0;
        ++p;
    }
    p = skip_space(p, end);
    if (p >= end || *p == ']')
        return 0;
    item->p = p;
    p = skip_value(p, end);
    if (!p)
        return 0;
    item->n = (size_t)(p - item->p);
    return 1;
}

/* A string value's text, unescaped into buf (\uXXXX beyond ASCII as '?'); "" for a non-string. */
static const char *text(span value, char *buf, size_t size)
{
    size_t i = 0;
    const char *p = value.p, *end = value.p + value.n;
    if (value.n < 2 || *p != '"') {
        buf[0] = '\0';
        return buf;
    }
    for (++p, --end; p < end && i + 1 < size; ++p) {
        char c = *p;
        if (c == '\\' && p + 1 < end) {
            c = *++p;
            switch (c) {
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'u': {
                unsigned code = 0;
                if (end - (p + 1) >= 4 && sscanf(p + 1, "%4x", &code) == 1)
                    p += 4;
                c = code < 0x80 ? (char)code : '?';
                break;
            }
            default: break; /* \" \\ \/ */
            }
        }
        buf[i++] = c;
    }
    buf[i] = '\0';
    return buf;
}

/* The field's text, or "" without it. */
static const char *field_text(span obj, const char *key, char *buf, size_t size)
{
    span value;
    if (!field(obj, key, &value)) {
        buf[0] = '\0';
        return buf;
    }
    return text(value, buf, size);
}

/* The field as written (a number, true, ...), or "" without it. */
static const char *field_raw(span obj, const char *key, char *buf, size_t size)
{
    span value;
    size_t n = 0;
    if (field(obj, key, &value))
        n = value.n < size - 1 ? value.n : size - 1;
    memcpy(buf, n ? value.p : "", n);
    buf[n] = '\0';
    return buf;
}

/* Lines from the socket. */
static int g_fd = -1;
static char *g_buf;
static size_t g_len, g_cap;

/* The next line (without its newline), NULL at the end of the connection. */
static char *read_line(size_t *len)
{
    static size_t consumed;
    if (consumed) {
        memmove(g_buf, g_buf + consumed, g_len - consumed);
        g_len -= consumed;
        consumed = 0;
    }
    for (;;) {
        char *nl = g_len ? memchr(g_buf, '\n', g_len) : NULL;
        ssize_t got;
        if (nl) {
            *nl = '\0';
            *len = (size_t)(nl - g_buf);
            consumed = *len + 1;
            return g_buf;
        }
        if (g_len == g_cap) {
            size_t cap = g_cap ? g_cap * 2 : 65536;
            char *grown;
            if (cap > MAX_LINE) {
                fprintf(stderr, "socket_client: a line longer than %u bytes\n", MAX_LINE);
                return NULL;
            }
            grown = realloc(g_buf, cap);
            if (!grown) {
                fprintf(stderr, "socket_client: out of memory\n");
                return NULL;
            }
            g_buf = grown;
            g_cap = cap;
        }
        got = read(g_fd, g_buf + g_len, g_cap - g_len);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0)
                perror("socket_client: read");
            return NULL;
        }
        g_len += (size_t)got;
    }
}

static int send_line(const char *line)
{
    size_t n = strlen(line), done = 0;
    while (done < n) {
        ssize_t put = write(g_fd, line + done, n - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            perror("socket_client: write");
            return -1;
        }
        done += (size_t)put;
    }
    return 0;
}

/* Prints an event or a gap line; other messages (reader state) are not shown. Returns 1 for an
 * event. */
static int print_message(span msg)
{
    char type[32], buf[3][256];
    field_text(msg, "type", type, sizeof type);
    if (strcmp(type, "event") == 0) {
        const char *detail = field_text(msg, "masked", buf[2], sizeof buf[2]);
        if (!*detail)
            detail = field_text(msg, "status", buf[2], sizeof buf[2]);
        if (!*detail)
            detail = field_text(msg, "text", buf[2], sizeof buf[2]);
        if (!*detail)
            detail = field_text(msg, "reason", buf[2], sizeof buf[2]);
        printf("event %s %s %s%s%s\n", field_raw(msg, "seq", buf[0], sizeof buf[0]),
            field_text(msg, "reader", buf[1], sizeof buf[1]), field_text(msg, "kind", type, sizeof type),
            *detail ? " " : "", detail);
        return 1;
    }
    if (strcmp(type, "gap") == 0)
        printf("gap %s-%s %s\n", field_raw(msg, "from", buf[0], sizeof buf[0]),
            field_raw(msg, "to", buf[1], sizeof buf[1]), field_text(msg, "reason", buf[2], sizeof buf[2]));
    return 0;
}

/* Sends a command with a JSON string argument and prints its result, showing the events that
 * come before it. Returns 0 when the daemon did it. */
static int command(int id, const char *op, const char *reader, const char *name, const char *value,
    long *events)
{
    char line[512];
    size_t len;
    char *got;
    if (name)
        snprintf(line, sizeof line, "{\"op\":\"%s\",\"id\":%d,\"reader\":\"%s\",\"%s\":\"%s\"}\n", op, id, reader,
            name, value);
    else
        snprintf(line, sizeof line, "{\"op\":\"%s\",\"id\":%d,\"reader\":\"%s\"}\n", op, id, reader);
    if (send_line(line) != 0)
        return -1;
    while ((got = read_line(&len)) != NULL) {
        span msg = {got, len}, member;
        char buf[2][512];
        if (strcmp(field_text(msg, "type", buf[0], sizeof buf[0]), "result") != 0) {
            *events += print_message(msg);
            continue;
        }
        if (!field(msg, "id", &member) || atoi(member.p) != id)
            continue;
        if (field(msg, "ok", &member) && member.n == 4 && memcmp(member.p, "true", 4) == 0) {
            printf("result %s ok\n", op);
            return 0;
        }
        printf("result %s failed: %s: %s\n", op, field_text(msg, "error", buf[0], sizeof buf[0]),
            field_text(msg, "message", buf[1], sizeof buf[1]));
        return -1;
    }
    return -1;
}

/* A reader id, boot id or side: the characters the daemon's ids use, so that it goes into the
 * JSON text as it is. */
static int plain(const char *s)
{
    if (!*s || strlen(s) > 64)
        return 0;
    for (; *s; ++s)
        if (!((*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9') || *s == '-' ||
                *s == '_' || *s == '.'))
            return 0;
    return 1;
}

int main(int argc, char **argv)
{
    const char *path = "/run/tolvabadge/tolvabadged.sock", *claim = NULL, *side = NULL, *resume = NULL;
    long limit = -1, events = 0;
    struct sockaddr_un addr;
    char hello[256], buf[3][256];
    size_t len;
    char *got;
    int opt;
    span msg, readers, item = {NULL, 0};

    while ((opt = getopt(argc, argv, "s:n:r:c:e:")) != -1) {
        switch (opt) {
        case 's': path = optarg; break;
        case 'n': limit = strtol(optarg, NULL, 10); break;
        case 'r': resume = optarg; break;
        case 'c': claim = optarg; break;
        case 'e': side = optarg; break;
        default: goto usage;
        }
    }
    if (optind != argc || (side && (!claim || (strcmp(side, "front") != 0 && strcmp(side, "back") != 0))) ||
        (claim && !plain(claim)))
        goto usage;
    if (strlen(path) >= sizeof addr.sun_path) {
        fprintf(stderr, "socket_client: socket path too long: %s\n", path);
        return 2;
    }
    snprintf(hello, sizeof hello, "{\"op\":\"hello\",\"v\":1}\n");
    if (resume) {
        const char *colon = strchr(resume, ':');
        char boot[65], *end;
        unsigned long long after;
        if (!colon || (size_t)(colon - resume) >= sizeof boot)
            goto usage;
        memcpy(boot, resume, (size_t)(colon - resume));
        boot[colon - resume] = '\0';
        after = strtoull(colon + 1, &end, 10);
        if (!plain(boot) || *end || end == colon + 1)
            goto usage;
        snprintf(hello, sizeof hello, "{\"op\":\"hello\",\"v\":1,\"boot\":\"%s\",\"after\":%llu}\n", boot, after);
    }

    g_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g_fd < 0) {
        perror("socket_client: socket");
        return 1;
    }
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path) + 1);
    if (connect(g_fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        fprintf(stderr, "socket_client: %s: %s\n", path, strerror(errno));
        return 1;
    }
    if (send_line(hello) != 0)
        return 1;

    /* The welcome, or a refusal. */
    got = read_line(&len);
    if (!got) {
        fprintf(stderr, "socket_client: the daemon closed the connection\n");
        return 1;
    }
    msg.p = got;
    msg.n = len;
    if (strcmp(field_text(msg, "type", buf[0], sizeof buf[0]), "welcome") != 0) {
        fprintf(stderr, "socket_client: refused: %s: %s\n", field_text(msg, "error", buf[0], sizeof buf[0]),
            field_text(msg, "message", buf[1], sizeof buf[1]));
        return 1;
    }
    printf("welcome %s last %s\n", field_text(msg, "boot", buf[0], sizeof buf[0]),
        field_raw(msg, "last", buf[1], sizeof buf[1]));
    if (field(msg, "readers", &readers)) {
        while (element(readers, &item)) {
            span running;
            int on = field(item, "running", &running) && running.n == 4 && memcmp(running.p, "true", 4) == 0;
            printf("reader %s %s %s %s\n", field_text(item, "id", buf[0], sizeof buf[0]),
                field_text(item, "model", buf[1], sizeof buf[1]), field_text(item, "port", buf[2], sizeof buf[2]),
                on ? "running" : "stopped");
        }
    }
    fflush(stdout);

    if (claim) {
        if (command(1, "claim", claim, NULL, NULL, &events) != 0)
            return 1;
        if (side && command(2, "eject", claim, "side", side, &events) != 0)
            return 1;
        fflush(stdout);
    }

    while ((limit < 0 || events < limit) && (got = read_line(&len)) != NULL) {
        msg.p = got;
        msg.n = len;
        events += print_message(msg);
        fflush(stdout);
    }
    if (limit >= 0 && events >= limit)
        return 0;
    fprintf(stderr, "socket_client: the daemon closed the connection\n");
    return 1;

usage:
    fprintf(stderr, "usage: %s [-s SOCKET] [-n EVENTS] [-r BOOT:AFTER] [-c READER [-e front|back]]\n", argv[0]);
    return 2;
}
