/* A read error part-way through a file, for dictate's tests: preloaded
 * (LD_PRELOAD), it makes every read() of the file named by
 * TABULO_TEST_READ_ERROR_PATH fail with EIO once the file's offset reaches
 * TABULO_TEST_READ_ERROR_AT bytes, as a failing disk does. Other files are
 * read as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int IsTheFile(int fd) {
    const char* path = getenv("TABULO_TEST_READ_ERROR_PATH");
    if (path == NULL) {
        return 0;
    }
    char link[64];
    char name[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, name, sizeof name - 1);
    if (n < 0) {
        return 0;
    }
    name[n] = '\0';
    return strcmp(name, path) == 0;
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, size_t count) {
    static ssize_t (*next)(int, void*, size_t);
    if (next == NULL) {
        next = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    }
    if (IsTheFile(fd)) {
        const char* at = getenv("TABULO_TEST_READ_ERROR_AT");
        off_t offset = lseek(fd, 0, SEEK_CUR);
        if (at != NULL && offset >= 0 && offset >= atoll(at)) {
            errno = EIO;
            return -1;
        }
    }
    return next(fd, buffer, count);
}
