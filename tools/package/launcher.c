/* The start of the file a customer receives: this small program with the
 * compressed payload (the program, the libraries it carries, plugins and
 * translations) after it and a trailer at the end of the file.
 *
 * The payload is unpacked once into the user's cache, into a folder named by
 * its digest, and checked against that digest on every start before the
 * program is started from it, so that a half-written or changed folder is
 * never loaded. The program learns from the environment which file it was
 * started from (for its order token and its self-removal); it removes these
 * variables before it starts anything. */
#define _GNU_SOURCE
#include "sha256.h"

#include <lzma.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

/* The order token space, as in the program: the order system overwrites it
 * in place (dlmtool stamp-order), keeping its length. */
__asm__(
    "    .section .rodata.dlm_meta_information, \"a\"\n"
    "    .balign 2\n"
    "    .type dlm_meta_information, @object\n"
    "    .size dlm_meta_information, 4134\n"
    "dlm_meta_information:\n"
    "    .short 'I', 'D', 'S', '_', 'M', 'E', 'T', 'A', 'I', 'N', 'F', 'O', 'R', 'M', 'A', 'T', 'I', 'O', 'N'\n"
    "    .fill 2048, 2, 0x20\n"
    "    .previous\n");
extern const unsigned short dlm_meta_information[];
enum { MarkerLength = 19, TokenSpace = 2048 };

/* The trailer: magic, payload offset and size (little-endian), the digest of
 * the unpacked folder in hexadecimal. */
#define TRAILER_MAGIC "DLMPACK1"
enum { TrailerSize = 8 + 8 + 8 + 64 };
#define PROGRAM_NAME "downloadmanager"
#define CACHE_FOLDER "DownloadManager"

static char* own_name = "downloadmanager";

static void complain(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    fprintf(stderr, "%s: ", own_name);
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    va_end(arguments);
}

/* ---- the folder's digest ------------------------------------------------ */

/* One line per entry, in the order of the sorted paths:
 *   "D <path>\n" for a folder, "F <mode> <size> <sha256>  <path>\n" for a file.
 * The packer computes the same text. */
typedef struct {
    char* path;
    int folder;
    unsigned mode;
    unsigned long long size;
    char digest[65];
    int fd;   /* a file still to be hashed, else -1 */
} Entry;

typedef struct {
    Entry* items;
    size_t count, capacity;
} Entries;

static int entries_add(Entries* list, const char* path, int folder, unsigned mode, unsigned long long size,
                       const char* digest)
{
    if (list->count == list->capacity) {
        size_t capacity = list->capacity ? list->capacity * 2 : 64;
        Entry* items = realloc(list->items, capacity * sizeof *items);
        if (!items)
            return 0;
        list->items = items;
        list->capacity = capacity;
    }
    Entry* entry = &list->items[list->count];
    entry->path = strdup(path);
    if (!entry->path)
        return 0;
    entry->folder = folder;
    entry->mode = mode;
    entry->size = size;
    snprintf(entry->digest, sizeof entry->digest, "%s", digest ? digest : "");
    entry->fd = -1;
    ++list->count;
    return 1;
}

static void entries_free(Entries* list)
{
    for (size_t i = 0; i < list->count; ++i) {
        free(list->items[i].path);
        if (list->items[i].fd >= 0)
            close(list->items[i].fd);
    }
    free(list->items);
    list->items = NULL;
    list->count = list->capacity = 0;
}

static int compare_entries(const void* left, const void* right)
{
    return strcmp(((const Entry*)left)->path, ((const Entry*)right)->path);
}

static void tree_digest(Entries* list, char hex[65])
{
    qsort(list->items, list->count, sizeof *list->items, compare_entries);
    Sha256 context;
    sha256_init(&context);
    char line[8192];
    for (size_t i = 0; i < list->count; ++i) {
        const Entry* entry = &list->items[i];
        int length = entry->folder
            ? snprintf(line, sizeof line, "D %s\n", entry->path)
            : snprintf(line, sizeof line, "F %o %llu %s  %s\n", entry->mode, entry->size, entry->digest, entry->path);
        if (length > 0 && (size_t)length < sizeof line)
            sha256_update(&context, line, (size_t)length);
    }
    uint8_t digest[32];
    sha256_final(&context, digest);
    sha256_hex(digest, hex);
}

static int hash_file(int fd, unsigned long long size, char hex[65])
{
    Sha256 context;
    sha256_init(&context);
    if (size > 0) {
        void* data = mmap(NULL, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (data == MAP_FAILED)
            return 0;
        madvise(data, size, MADV_SEQUENTIAL);
        sha256_update(&context, data, size);
        munmap(data, size);
    }
    uint8_t digest[32];
    sha256_final(&context, digest);
    sha256_hex(digest, hex);
    return 1;
}

/* Every entry below `folder` (an open folder), without following links: only
 * folders and files of this user that nobody else may change count; anything
 * else makes the folder unusable. */
static int collect(int folder, const char* prefix, Entries* list)
{
    int fd = dup(folder);
    DIR* listing = fd >= 0 ? fdopendir(fd) : NULL;
    if (!listing) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    int good = 1;
    struct dirent* item;
    while (good && (item = readdir(listing)) != NULL) {
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0)
            continue;
        char path[4096];
        if (snprintf(path, sizeof path, "%s%s", prefix, item->d_name) >= (int)sizeof path - 1) {
            good = 0;
            break;
        }
        struct stat status;
        if (fstatat(folder, item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_uid != getuid()
            || (status.st_mode & 022) != 0) {
            good = 0;
        } else if (S_ISDIR(status.st_mode)) {
            int child = openat(folder, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            char inner[4098];
            snprintf(inner, sizeof inner, "%s/", path);
            good = child >= 0 && (status.st_mode & 07777) == 0700 && entries_add(list, path, 1, 0, 0, NULL)
                && collect(child, inner, list);
            if (child >= 0)
                close(child);
        } else if (S_ISREG(status.st_mode)) {
            /* Hashed later, on every core, from this descriptor. */
            int file = openat(folder, item->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            good = file >= 0 && entries_add(list, path, 0, status.st_mode & 07777, (unsigned long long)status.st_size, "");
            if (good)
                list->items[list->count - 1].fd = file;
            else if (file >= 0)
                close(file);
        } else {
            good = 0;
        }
    }
    closedir(listing);
    return good;
}

typedef struct {
    Entries* list;
    size_t next;   /* the next entry to hash, taken atomically */
    int failed;
} HashWork;

static void* hash_entries(void* argument)
{
    HashWork* work = argument;
    for (;;) {
        size_t i = __atomic_fetch_add(&work->next, 1, __ATOMIC_RELAXED);
        if (i >= work->list->count)
            return NULL;
        Entry* entry = &work->list->items[i];
        if (entry->fd >= 0 && !hash_file(entry->fd, entry->size, entry->digest))
            __atomic_store_n(&work->failed, 1, __ATOMIC_RELAXED);
    }
}

/* Every file's digest, the files spread over the cores: each start waits for this. */
static int hash_all(Entries* list)
{
    HashWork work = {list, 0, 0};
    pthread_t threads[3];
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    int helpers = cores > 4 ? 3 : cores > 1 ? (int)cores - 1 : 0, started = 0;
    while (started < helpers && pthread_create(&threads[started], NULL, hash_entries, &work) == 0)
        ++started;
    hash_entries(&work);
    for (int i = 0; i < started; ++i)
        pthread_join(threads[i], NULL);
    return !work.failed;
}

/* 1 when the open folder holds exactly the payload, 0 otherwise. */
static int folder_matches(int folder, const char* expected)
{
    Entries list = {0};
    char digest[65];
    int good = collect(folder, "", &list) && hash_all(&list);
    if (good) {
        tree_digest(&list, digest);
        good = strcmp(digest, expected) == 0;
    }
    entries_free(&list);
    return good;
}

/* ---- removing a folder -------------------------------------------------- */

static void remove_below(int folder)
{
    int fd = dup(folder);
    DIR* listing = fd >= 0 ? fdopendir(fd) : NULL;
    if (!listing) {
        if (fd >= 0)
            close(fd);
        return;
    }
    struct dirent* item;
    while ((item = readdir(listing)) != NULL) {
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0)
            continue;
        if (unlinkat(folder, item->d_name, 0) == 0 || errno != EISDIR)
            continue;
        int child = openat(folder, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            remove_below(child);
            close(child);
        }
        unlinkat(folder, item->d_name, AT_REMOVEDIR);
    }
    closedir(listing);
}

static void remove_folder(int parent, const char* name)
{
    int folder = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) {
        remove_below(folder);
        close(folder);
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

/* ---- unpacking ---------------------------------------------------------- */

typedef struct {
    int fd;
    unsigned long long remaining;   /* compressed bytes not yet read */
    lzma_stream stream;
    uint8_t input[1 << 16];
    uint8_t output[1 << 18];
    size_t start, end;              /* unread part of output */
    int finished;
} Payload;

/* Up to `size` bytes of the unpacked stream; 0 at its end, -1 on damage. */
static long payload_read(Payload* payload, void* buffer, size_t size)
{
    while (payload->start == payload->end) {
        if (payload->finished)
            return 0;
        if (payload->stream.avail_in == 0 && payload->remaining > 0) {
            size_t want = sizeof payload->input;
            if (want > payload->remaining)
                want = (size_t)payload->remaining;
            ssize_t got = read(payload->fd, payload->input, want);
            if (got <= 0)
                return -1;
            payload->remaining -= (unsigned long long)got;
            payload->stream.next_in = payload->input;
            payload->stream.avail_in = (size_t)got;
        }
        payload->stream.next_out = payload->output;
        payload->stream.avail_out = sizeof payload->output;
        lzma_ret result = lzma_code(&payload->stream, payload->remaining == 0 ? LZMA_FINISH : LZMA_RUN);
        payload->start = 0;
        payload->end = sizeof payload->output - payload->stream.avail_out;
        if (result == LZMA_STREAM_END)
            payload->finished = 1;
        else if (result != LZMA_OK)
            return -1;
        else if (payload->end == 0 && payload->stream.avail_in == 0 && payload->remaining == 0)
            return -1;
    }
    size_t take = payload->end - payload->start;
    if (take > size)
        take = size;
    memcpy(buffer, payload->output + payload->start, take);
    payload->start += take;
    return (long)take;
}

static int payload_exact(Payload* payload, void* buffer, size_t size)
{
    uint8_t* bytes = buffer;
    while (size > 0) {
        long got = payload_read(payload, bytes, size);
        if (got <= 0)
            return 0;
        bytes += got;
        size -= (size_t)got;
    }
    return 1;
}

/* One header line of the payload, without its newline; 0 at the end. */
static int payload_line(Payload* payload, char* line, size_t size)
{
    size_t length = 0;
    for (;;) {
        char c;
        long got = payload_read(payload, &c, 1);
        if (got <= 0 || length + 1 >= size)
            return 0;
        if (c == '\n')
            break;
        line[length++] = c;
    }
    line[length] = '\0';
    return 1;
}

/* A relative path of plain names: no "..", no empty part, no leading '/'. */
static int safe_path(const char* path)
{
    if (!*path || *path == '/')
        return 0;
    for (const char* part = path; part;) {
        const char* slash = strchr(part, '/');
        size_t length = slash ? (size_t)(slash - part) : strlen(part);
        if (length == 0 || (length == 1 && part[0] == '.') || (length == 2 && part[0] == '.' && part[1] == '.'))
            return 0;
        part = slash ? slash + 1 : NULL;
    }
    return 1;
}

/* Unpacks into the open, empty folder `into`; 1 when what came out has the
 * digest the trailer names. Entries: "D <path>" or "F <mode> <size> <path>"
 * lines, a file's bytes after its line, "E" at the end. */
static int unpack(int packaged, unsigned long long offset, unsigned long long size, int into, const char* expected)
{
    static Payload payload;
    memset(&payload, 0, sizeof payload);
    payload.fd = packaged;
    payload.remaining = size;
    lzma_stream initial = LZMA_STREAM_INIT;
    payload.stream = initial;
    /* The payload is compressed in blocks, so that each core unpacks one:
     * the first start is what the customer waits for. */
    lzma_mt threading;
    memset(&threading, 0, sizeof threading);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    threading.threads = cores < 1 ? 1 : cores > 4 ? 4 : (uint32_t)cores;
    threading.memlimit_threading = 512u << 20;
    threading.memlimit_stop = UINT64_MAX;
    if (lseek(packaged, (off_t)offset, SEEK_SET) < 0 || lzma_stream_decoder_mt(&payload.stream, &threading) != LZMA_OK)
        return 0;
    Entries list = {0};
    int good = 1, ended = 0;
    char line[4200];
    static uint8_t buffer[1 << 18];
    while (good && !ended) {
        if (!payload_line(&payload, line, sizeof line)) {
            good = 0;
        } else if (strcmp(line, "E") == 0) {
            ended = 1;
        } else if (line[0] == 'D' && line[1] == ' ') {
            const char* path = line + 2;
            good = safe_path(path) && mkdirat(into, path, 0700) == 0 && entries_add(&list, path, 1, 0, 0, NULL);
        } else if (line[0] == 'F' && line[1] == ' ') {
            unsigned mode = 0;
            unsigned long long length = 0;
            int consumed = 0;
            if (sscanf(line + 2, "%o %llu %n", &mode, &length, &consumed) != 2 || consumed == 0
                || (mode != 0600 && mode != 0700) || !safe_path(line + 2 + consumed)) {
                good = 0;
                break;
            }
            const char* path = line + 2 + consumed;
            int file = openat(into, path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            Sha256 context;
            sha256_init(&context);
            unsigned long long left = length;
            while (good && left > 0) {
                size_t take = left < sizeof buffer ? (size_t)left : sizeof buffer;
                good = file >= 0 && payload_exact(&payload, buffer, take) && write(file, buffer, take) == (ssize_t)take;
                sha256_update(&context, buffer, take);
                left -= take;
            }
            good = good && file >= 0 && fchmod(file, mode) == 0;
            if (file >= 0 && close(file) != 0)
                good = 0;
            uint8_t digest[32];
            char hex[65];
            sha256_final(&context, digest);
            sha256_hex(digest, hex);
            good = good && entries_add(&list, path, 0, mode, length, hex);
        } else {
            good = 0;
        }
    }
    lzma_end(&payload.stream);
    if (good) {
        char digest[65];
        tree_digest(&list, digest);
        good = strcmp(digest, expected) == 0;
    }
    entries_free(&list);
    return good && ended;
}

/* ---- folders ------------------------------------------------------------ */

/* Opens `name` in `parent` as a folder of this user that nobody else can
 * enter (mode 0700), never through a link; makes it when missing and `make`.
 * -1 with errno set otherwise (ELOOP: a link, EPERM: another owner or mode). */
static int open_own_folder(int parent, const char* name, int make)
{
    if (make && mkdirat(parent, name, 0700) != 0 && errno != EEXIST)
        return -1;
    struct stat status;
    if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (S_ISLNK(status.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (!S_ISDIR(status.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    int folder = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0)
        return -1;
    if (fstat(folder, &status) != 0 || status.st_uid != getuid() || (status.st_mode & 07777) != 0700) {
        close(folder);
        errno = EPERM;
        return -1;
    }
    return folder;
}

/* The user's cache folder, made (mode 0700) where missing. */
static int open_cache_base(char* path, size_t size)
{
    const char* cache = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    if (cache && cache[0] == '/')
        snprintf(path, size, "%s", cache);
    else if (home && home[0] == '/')
        snprintf(path, size, "%s/.cache", home);
    else
        return -1;
    for (char* slash = strchr(path + 1, '/'); slash; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        mkdir(path, 0700);
        *slash = '/';
    }
    mkdir(path, 0700);
    return open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

/* Takes a shared hold of the payload folder `name` in `parent` for as long as
 * the program runs: the self-removal of another program removes it only when
 * nobody holds it. -1 when it is missing or no longer at its name. */
static int hold_folder(int parent, const char* name)
{
    int folder = open_own_folder(parent, name, 0);
    if (folder < 0)
        return -1;
    if (flock(folder, LOCK_SH) != 0) {
        close(folder);
        return -1;
    }
    /* A removal may have taken it away while we waited for the hold. */
    struct stat held, named;
    if (fstat(folder, &held) != 0 || fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0
        || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        close(folder);
        errno = ENOENT;
        return -1;
    }
    return folder;
}

/* ---- the order token ---------------------------------------------------- */

/* The token space after the marker as UTF-8, trailing spaces kept out. */
static char* token_text(void)
{
    const unsigned short* units = dlm_meta_information + MarkerLength;
    int length = TokenSpace;
    while (length > 0 && units[length - 1] == ' ')
        --length;
    char* text = malloc((size_t)length * 3 + 1);
    if (!text)
        return NULL;
    size_t out = 0;
    for (int i = 0; i < length; ++i) {
        unsigned long code = units[i];
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < length && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000)
            code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00u);
        else if (code >= 0xD800 && code < 0xE000)
            code = 0xFFFD;
        if (code == 0)
            code = ' ';
        if (code < 0x80) {
            text[out++] = (char)code;
        } else if (code < 0x800) {
            text[out++] = (char)(0xC0 | (code >> 6));
            text[out++] = (char)(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            text[out++] = (char)(0xE0 | (code >> 12));
            text[out++] = (char)(0x80 | ((code >> 6) & 0x3F));
            text[out++] = (char)(0x80 | (code & 0x3F));
        } else {
            text = realloc(text, (size_t)length * 3 + 2);
            text[out++] = (char)(0xF0 | (code >> 18));
            text[out++] = (char)(0x80 | ((code >> 12) & 0x3F));
            text[out++] = (char)(0x80 | ((code >> 6) & 0x3F));
            text[out++] = (char)(0x80 | (code & 0x3F));
        }
    }
    text[out] = '\0';
    return text;
}

/* ---- start -------------------------------------------------------------- */

static unsigned long long little_endian(const uint8_t* bytes)
{
    unsigned long long value = 0;
    for (int i = 7; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

static int set_number(const char* name, int value)
{
    char text[32];
    snprintf(text, sizeof text, "%d", value);
    return setenv(name, text, 1) == 0;
}

int main(int argc, char* argv[])
{
    (void)argc;
    char packaged_path[4096];
    ssize_t length = readlink("/proc/self/exe", packaged_path, sizeof packaged_path - 1);
    if (length <= 0) {
        complain("cannot find its own file: %s", strerror(errno));
        return 127;
    }
    packaged_path[length] = '\0';
    const char* slash = strrchr(packaged_path, '/');
    own_name = (char*)(slash ? slash + 1 : packaged_path);

    /* Held open (and handed to the program) so that the self-removal can tell
     * that this file is the one the program was started from. */
    int packaged = open("/proc/self/exe", O_RDONLY);
    struct stat status;
    uint8_t trailer[TrailerSize];
    if (packaged < 0 || fstat(packaged, &status) != 0 || status.st_size < TrailerSize
        || pread(packaged, trailer, TrailerSize, status.st_size - TrailerSize) != TrailerSize
        || memcmp(trailer, TRAILER_MAGIC, 8) != 0) {
        complain("the file is damaged: its payload is missing");
        return 127;
    }
    const unsigned long long offset = little_endian(trailer + 8), size = little_endian(trailer + 16);
    char digest[65];
    memcpy(digest, trailer + 24, 64);
    digest[64] = '\0';
    if (offset + size + TrailerSize != (unsigned long long)status.st_size) {
        complain("the file is damaged: its payload is cut short");
        return 127;
    }

    char cache_path[4096] = "";
    int cache = open_cache_base(cache_path, sizeof cache_path);
    if (cache < 0) {
        if (cache_path[0])
            complain("cannot use the cache folder %s: %s", cache_path, strerror(errno));
        else
            complain("cannot find a cache folder: neither XDG_CACHE_HOME nor HOME is set");
        return 127;
    }
    int parent = open_own_folder(cache, CACHE_FOLDER, 1);
    if (parent < 0) {
        complain("cannot use the folder %s/%s: %s", cache_path, CACHE_FOLDER,
                 errno == EPERM ? "it belongs to another user or others may enter it" : strerror(errno));
        return 127;
    }

    int folder = -1;
    for (int attempt = 0; attempt < 5 && folder < 0; ++attempt) {
        folder = hold_folder(parent, digest);
        if (folder >= 0) {
            if (folder_matches(folder, digest))
                break;
            /* Changed or half-written: moved out of the way, never loaded. A
             * program still running from it keeps its files. */
            close(folder);
            folder = -1;
            char aside[128];
            snprintf(aside, sizeof aside, ".%s.stale.%d", digest, (int)getpid());
            if (renameat(parent, digest, parent, aside) == 0)
                remove_folder(parent, aside);
            continue;
        }
        if (errno == ELOOP) {
            /* A link in our own folder: removed, never followed. */
            unlinkat(parent, digest, 0);
            continue;
        }
        if (errno != ENOENT) {
            complain("cannot use the folder %s/%s/%s: %s", cache_path, CACHE_FOLDER, digest,
                     errno == EPERM ? "it belongs to another user or others may enter it" : strerror(errno));
            return 127;
        }
        /* Unpacked under a temporary name and renamed into place only once
         * complete and checked. */
        char temporary[128];
        snprintf(temporary, sizeof temporary, ".%s.XXXXXX", digest);
        char full[4096 + 256];
        snprintf(full, sizeof full, "%s/%s/%s", cache_path, CACHE_FOLDER, temporary);
        if (!mkdtemp(full)) {
            complain("cannot unpack into %s/%s: %s", cache_path, CACHE_FOLDER, strerror(errno));
            return 127;
        }
        memcpy(temporary, strrchr(full, '/') + 1, strlen(strrchr(full, '/') + 1) + 1);
        int into = open_own_folder(parent, temporary, 0);
        int good = into >= 0 && unpack(packaged, offset, size, into, digest);
        if (into >= 0)
            close(into);
        if (!good) {
            remove_folder(parent, temporary);
            complain("the file is damaged or the disk is full: its payload could not be unpacked");
            return 127;
        }
        /* Another start may have put its own copy in place meanwhile. */
        if (renameat(parent, temporary, parent, digest) != 0)
            remove_folder(parent, temporary);
    }
    if (folder < 0) {
        complain("cannot use the folder %s/%s/%s", cache_path, CACHE_FOLDER, digest);
        return 127;
    }
    close(parent);
    close(cache);

    char* token = token_text();
    /* The hold lasts as long as the program runs. */
    if (fcntl(folder, F_SETFD, 0) != 0 || !token || setenv("DLM_PACKAGE_FILE", packaged_path, 1) != 0 || setenv("DLM_PACKAGE_ORDER", token, 1) != 0
        || !set_number("DLM_PACKAGE_FD", packaged) || !set_number("DLM_PACKAGE_HOLD_FD", folder)) {
        complain("out of memory");
        return 127;
    }
    char target[4096 + 256];
    snprintf(target, sizeof target, "%s/%s/%s/" PROGRAM_NAME, cache_path, CACHE_FOLDER, digest);
    execv(target, argv);
    complain("cannot start %s: %s", target, strerror(errno));
    return 127;
}
