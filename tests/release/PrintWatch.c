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

static void recordFormatted(const char* format, va_list args)
{
    char text[4096];
    int n = vsnprintf(text, sizeof text, format, args);
    if (n > 0)
        record(text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
}

/* the real function, looked up once: REAL(function, "name of the real one") */
#define REAL(function, name) \
    static __typeof__(function)* real = NULL; \
    if (real == NULL) \
        real = (__typeof__(function)*)dlsym(RTLD_NEXT, name)

int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args);

int vfprintf(FILE* stream, const char* format, va_list args)
{
    REAL(vfprintf, "vfprintf");
    if (fromWatchedModule(__builtin_return_address(0)))
    {
        va_list copy;
        va_copy(copy, args);
        recordFormatted(format, copy);
        va_end(copy);
    }
    return real(stream, format, args);
}

int vprintf(const char* format, va_list args)
{
    REAL(vfprintf, "vfprintf");
    if (fromWatchedModule(__builtin_return_address(0)))
    {
        va_list copy;
        va_copy(copy, args);
        recordFormatted(format, copy);
        va_end(copy);
    }
    return real(stdout, format, args);
}

int fprintf(FILE* stream, const char* format, ...)
{
    REAL(vfprintf, "vfprintf");
    va_list args;
    if (fromWatchedModule(__builtin_return_address(0)))
    {
        va_start(args, format);
        recordFormatted(format, args);
        va_end(args);
    }
    va_start(args, format);
    int result = real(stream, format, args);
    va_end(args);
    return result;
}

int printf(const char* format, ...)
{
    REAL(vfprintf, "vfprintf");
    va_list args;
    if (fromWatchedModule(__builtin_return_address(0)))
    {
        va_start(args, format);
        recordFormatted(format, args);
        va_end(args);
    }
    va_start(args, format);
    int result = real(stdout, format, args);
    va_end(args);
    return result;
}

int fputs(const char* text, FILE* stream)
{
    REAL(fputs, "fputs");
    if (fromWatchedModule(__builtin_return_address(0)))
        record(text, strlen(text));
    return real(text, stream);
}

int puts(const char* text)
{
    REAL(puts, "puts");
    if (fromWatchedModule(__builtin_return_address(0)))
    {
        record(text, strlen(text));
        record("\n", 1);
    }
    return real(text);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream)
{
    REAL(fwrite, "fwrite");
    if (fromWatchedModule(__builtin_return_address(0)))
        record((const char*)data, size * count);
    return real(data, size, count, stream);
}

int fputc(int c, FILE* stream)
{
    REAL(fputc, "fputc");
    if (fromWatchedModule(__builtin_return_address(0)))
    {
        char ch = (char)c;
        record(&ch, 1);
    }
    return real(c, stream);
}

int putc(int c, FILE* stream)
{
    REAL(putc, "putc");
    if (fromWatchedModule(__builtin_return_address(0)))
    {
        char ch = (char)c;
        record(&ch, 1);
    }
    return real(c, stream);
}

int putchar(int c)
{
    REAL(putchar, "putchar");
    if (fromWatchedModule(__builtin_return_address(0)))
    {
        char ch = (char)c;
        record(&ch, 1);
    }
    return real(c);
}

/* the fortified forms a module built with _FORTIFY_SOURCE calls instead */
int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list args)
{
    REAL(__vfprintf_chk, "__vfprintf_chk");
    if (fromWatchedModule(__builtin_return_address(0)))
    {
        va_list copy;
        va_copy(copy, args);
        recordFormatted(format, copy);
        va_end(copy);
    }
    return real(stream, flag, format, args);
}

int __fprintf_chk(FILE* stream, int flag, const char* format, ...)
{
    REAL(__vfprintf_chk, "__vfprintf_chk");
    va_list args;
    if (fromWatchedModule(__builtin_return_address(0)))
    {
        va_start(args, format);
        recordFormatted(format, args);
        va_end(args);
    }
    va_start(args, format);
    int result = real(stream, flag, format, args);
    va_end(args);
    return result;
}

int __printf_chk(int flag, const char* format, ...)
{
    REAL(__vfprintf_chk, "__vfprintf_chk");
    va_list args;
    if (fromWatchedModule(__builtin_return_address(0)))
    {
        va_start(args, format);
        recordFormatted(format, args);
        va_end(args);
    }
    va_start(args, format);
    int result = real(stdout, flag, format, args);
    va_end(args);
    return result;
}
