/* Records what a plug-in module prints while a host runs it.
 *
 * Preloaded into a validator or host (LD_PRELOAD), it stands in for the C
 * library's printing functions. A call made from code inside a shared object
 * whose path contains KESTRO_WATCH_MODULE is appended, as written, to the file
 * KESTRO_WATCH_LOG; every call then goes on to the real function, so the
 * host's own output is unchanged. The framework's messages are inline
 * functions compiled into the module, so they are caught too.
 *
 * The caller is known by the return address, so a print that is the very last
 * act of a function, compiled as a jump, is attributed to that function's
 * caller. The framework's messages print their text and then a newline, so
 * the text is always seen.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int fromWatchedModule(const void* caller)
{
    const char* pattern = getenv("KESTRO_WATCH_MODULE");
    Dl_info info;
    if (pattern == NULL || pattern[0] == '\0' || dladdr(caller, &info) == 0 || info.dli_fname == NULL)
        return 0;
    return strstr(info.dli_fname, pattern) != NULL;
}

static void record(const char* text, size_t size)
{
    const char* path = getenv("KESTRO_WATCH_LOG");
    if (path == NULL)
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    while (size > 0)
    {
        ssize_t n = write(fd, text, size);
        if (n <= 0)
            break;
        text += n;
        size -= (size_t)n;
    }
    close(fd);
}

/* What a print call made from `caller` writes, if the caller is watched.
 * The arguments are copied, so the real function can still use them. */
static void watchFormatted(const void* caller, const char* format, va_list args)
{
    if (!fromWatchedModule(caller))
        return;
    char text[4096];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (n > 0)
        record(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
}

static void watchText(const void* caller, const char* text, size_t size)
{
    if (fromWatchedModule(caller))
        record(text, size);
}

/* the real function, looked up once: REAL(function, "name of the real one") */
#define REAL(function, name) \
    static __typeof__(function)* real = NULL; \
    if (real == NULL) \
        real = (__typeof__(function)*)dlsym(RTLD_NEXT, name)

int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args);

#define CALLER __builtin_return_address(0)

int vfprintf(FILE* stream, const char* format, va_list args)
{
    REAL(vfprintf, "vfprintf");
    watchFormatted(CALLER, format, args);
    return real(stream, format, args);
}

int vprintf(const char* format, va_list args)
{
    REAL(vfprintf, "vfprintf");
    watchFormatted(CALLER, format, args);
    return real(stdout, format, args);
}

int fprintf(FILE* stream, const char* format, ...)
{
    REAL(vfprintf, "vfprintf");
    va_list args;
    va_start(args, format);
    watchFormatted(CALLER, format, args);
    int result = real(stream, format, args);
    va_end(args);
    return result;
}

int printf(const char* format, ...)
{
    REAL(vfprintf, "vfprintf");
    va_list args;
    va_start(args, format);
    watchFormatted(CALLER, format, args);
    int result = real(stdout, format, args);
    va_end(args);
    return result;
}

int fputs(const char* text, FILE* stream)
{
    REAL(fputs, "fputs");
    watchText(CALLER, text, strlen(text));
    return real(text, stream);
}

int puts(const char* text)
{
    REAL(puts, "puts");
    watchText(CALLER, text, strlen(text));
    watchText(CALLER, "\n", 1);
    return real(text);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream)
{
    REAL(fwrite, "fwrite");
    watchText(CALLER, (const char*)data, size * count);
    return real(data, size, count, stream);
}

int fputc(int c, FILE* stream)
{
    REAL(fputc, "fputc");
    const char ch = (char)c;
    watchText(CALLER, &ch, 1);
    return real(c, stream);
}

int putc(int c, FILE* stream)
{
    REAL(putc, "putc");
    const char ch = (char)c;
    watchText(CALLER, &ch, 1);
    return real(c, stream);
}

int putchar(int c)
{
    REAL(putchar, "putchar");
    const char ch = (char)c;
    watchText(CALLER, &ch, 1);
    return real(c);
}

/* the fortified forms a module built with _FORTIFY_SOURCE calls instead */
int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args)
{
    REAL(__vfprintf_chk, "__vfprintf_chk");
    watchFormatted(CALLER, format, args);
    return real(stream, flag, format, args);
}

int __fprintf_chk(FILE* stream, int flag, const char* format, ...)
{
    REAL(__vfprintf_chk, "__vfprintf_chk");
    va_list args;
    va_start(args, format);
    watchFormatted(CALLER, format, args);
    int result = real(stream, flag, format, args);
    va_end(args);
    return result;
}

int __printf_chk(int flag, const char* format, ...)
{
    REAL(__vfprintf_chk, "__vfprintf_chk");
    va_list args;
    va_start(args, format);
    watchFormatted(CALLER, format, args);
    int result = real(stdout, flag, format, args);
    va_end(args);
    return result;
}
