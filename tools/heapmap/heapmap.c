// Heap page map: a preloaded diagnostic library that answers "which live blocks keep the
// heap's resident pages resident". It records every live malloc block with the call stack that
// made it, and at each HEAPMAP_EVERY-th call of malloc_trim (the agent trims once idle after a
// caps-remove batch that left at least 1 MB free, platform/evm/heap_trim.h) writes to HEAPMAP_DIR/heapmap.<pid>.<n>: the process's mappings, the
// resident pages of its anonymous writable mappings (mincore), every live block (address, size,
// stack) and the stacks. heapmap.py reads such a dump and tells, per call stack, the bytes it
// holds and the resident pages it keeps (each resident page shared among the blocks on it in
// proportion of their bytes).
//
// Build: gcc -O2 -g -fPIC -shared -o libheapmap.so heapmap.c -ldl -lpthread
// Use:   LD_PRELOAD=.../libheapmap.so HEAPMAP_DIR=/tmp/x HEAPMAP_EVERY=4 [HEAPMAP_AT_MS=700] <program>
// (HEAPMAP_AT_MS: one more dump that long after start, the program at rest. HEAPMAP_ON_FILE=1:
// one more dump each time a file HEAPMAP_DIR/heapmap.now appears, which the dump then removes;
// a driver that knows when the program is at rest creates it and waits for it to go.)
// Not thread-friendly beyond one lock; slow (one unwind per allocation): a diagnostic only.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <stdarg.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void __libc_free(void *);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
static int (*real_trim)(size_t);

#define DEPTH 14
#define BLOCK_BITS 23
#define STACK_BITS 19

struct block {
    uintptr_t addr;
    uint32_t size;
    uint32_t stack;
};
struct stack {
    uint64_t hash;
    uint32_t n;
    void *pc[DEPTH];
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static struct block *blocks;
static struct stack *stacks;
static uint32_t nstacks;
static __thread int inside;
static int ready;
static unsigned every = 1, trims, dumps;
static char dir[256] = "/tmp";

static size_t bmask(void) { return ((size_t)1 << BLOCK_BITS) - 1; }
static size_t bhash(uintptr_t a) { return (size_t)((a >> 4) * 0x9E3779B97F4A7C15ull >> 20) & bmask(); }

static void *map(size_t bytes)
{
    void *p = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    return p == MAP_FAILED ? NULL : p;
}

static void *timed_dump(void *arg);
static void *file_dump(void *arg);

__attribute__((constructor)) static void init(void)
{
    inside = 1;
    blocks = map(sizeof(struct block) << BLOCK_BITS);
    stacks = map(sizeof(struct stack) << STACK_BITS);
    const char *d = getenv("HEAPMAP_DIR"), *e = getenv("HEAPMAP_EVERY");
    if (d)
        snprintf(dir, sizeof dir, "%s", d);
    if (e && atoi(e) > 0)
        every = (unsigned)atoi(e);
    real_trim = (int (*)(size_t))dlsym(RTLD_NEXT, "malloc_trim");
    void *pc[4];
    backtrace(pc, 4); // loads the unwinder now, outside any allocation
    ready = blocks && stacks;
    const char *at = getenv("HEAPMAP_AT_MS");
    pthread_t t;
    if (ready && at && atoi(at) > 0 &&
        pthread_create(&t, NULL, timed_dump, (void *)(uintptr_t)atoi(at)) == 0)
        pthread_detach(t);
    const char *on_file = getenv("HEAPMAP_ON_FILE");
    if (ready && on_file && atoi(on_file) > 0 && pthread_create(&t, NULL, file_dump, NULL) == 0)
        pthread_detach(t);
    inside = 0;
}

static uint32_t stack_id(void)
{
    struct stack s;
    memset(&s, 0, sizeof s);
    int n = backtrace(s.pc, DEPTH);
    s.n = n > 0 ? (uint32_t)n : 0;
    uint64_t h = 1469598103934665603ull;
    for (uint32_t i = 2; i < s.n; i++) // frames 0 and 1 are this library
        h = (h ^ (uintptr_t)s.pc[i]) * 1099511628211ull;
    s.hash = h | 1;
    size_t mask = ((size_t)1 << STACK_BITS) - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        if (stacks[i].hash == 0) {
            stacks[i] = s;
            nstacks++;
            return (uint32_t)i;
        }
        if (stacks[i].hash == s.hash)
            return (uint32_t)i;
    }
}

static void add(void *p, size_t size)
{
    if (!p || !ready || inside)
        return;
    inside = 1;
    pthread_mutex_lock(&lock);
    uint32_t sid = stack_id();
    for (size_t i = bhash((uintptr_t)p);; i = (i + 1) & bmask())
        if (blocks[i].addr == 0 || blocks[i].addr == (uintptr_t)p) {
            blocks[i].addr = (uintptr_t)p;
            blocks[i].size = (uint32_t)size;
            blocks[i].stack = sid;
            break;
        }
    pthread_mutex_unlock(&lock);
    inside = 0;
}

static void del(void *p)
{
    if (!p || !ready)
        return;
    pthread_mutex_lock(&lock);
    size_t i = bhash((uintptr_t)p);
    while (blocks[i].addr && blocks[i].addr != (uintptr_t)p)
        i = (i + 1) & bmask();
    if (blocks[i].addr) {
        // Backward-shift deletion keeps every probe chain whole.
        size_t j = i;
        for (;;) {
            j = (j + 1) & bmask();
            if (!blocks[j].addr)
                break;
            size_t k = bhash(blocks[j].addr);
            if ((j > i && (k <= i || k > j)) || (j < i && (k <= i && k > j))) {
                blocks[i] = blocks[j];
                i = j;
            }
        }
        blocks[i].addr = 0;
    }
    pthread_mutex_unlock(&lock);
}

void *malloc(size_t n)
{
    void *p = __libc_malloc(n);
    add(p, n);
    return p;
}
void free(void *p)
{
    del(p);
    __libc_free(p);
}
void *calloc(size_t a, size_t b)
{
    void *p = __libc_calloc(a, b);
    add(p, a * b);
    return p;
}
void *realloc(void *old, size_t n)
{
    del(old);
    void *p = __libc_realloc(old, n);
    if (p)
        add(p, n);
    else if (old && n)
        add(old, n); // failed: the old block stays
    return p;
}
void *memalign(size_t al, size_t n)
{
    void *p = __libc_memalign(al, n);
    add(p, n);
    return p;
}
void *aligned_alloc(size_t al, size_t n) { return memalign(al, n); }
int posix_memalign(void **out, size_t al, size_t n)
{
    void *p = memalign(al, n);
    if (!p)
        return 12;
    *out = p;
    return 0;
}

static char buf[1 << 16];
static size_t used;
static int out_fd;
static void flush(void)
{
    size_t off = 0;
    while (off < used) {
        ssize_t w = write(out_fd, buf + off, used - off);
        if (w <= 0)
            break;
        off += (size_t)w;
    }
    used = 0;
}
__attribute__((format(printf, 1, 2))) static void out(const char *fmt, ...)
{
    if (used + 512 > sizeof buf)
        flush();
    va_list ap;
    va_start(ap, fmt);
    used += (size_t)vsnprintf(buf + used, sizeof buf - used, fmt, ap);
    va_end(ap);
}

// Writes one dump; called with the lock held and no allocation made.
static void dump(void)
{
    char path[320];
    snprintf(path, sizeof path, "%s/heapmap.%d.%u", dir, (int)getpid(), dumps++);
    out_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out_fd < 0)
        return;
    static char maps[1 << 18];
    int mf = open("/proc/self/maps", O_RDONLY);
    size_t m = 0;
    for (ssize_t r; mf >= 0 && m + 1 < sizeof maps && (r = read(mf, maps + m, sizeof maps - 1 - m)) > 0;)
        m += (size_t)r;
    if (mf >= 0)
        close(mf);
    maps[m] = 0;
    static unsigned char vec[1 << 20];
    long pg = sysconf(_SC_PAGESIZE);
    for (char *line = maps; *line;) {
        char *nl = strchr(line, '\n');
        if (nl)
            *nl = 0;
        out("M %s\n", line);
        unsigned long lo, hi, inode;
        char perms[8];
        int pos = 0;
        if (sscanf(line, "%lx-%lx %7s %*s %*s %lu %n", &lo, &hi, perms, &inode, &pos) >= 4 &&
            perms[0] == 'r' && perms[1] == 'w' && inode == 0 &&
            lo != (uintptr_t)blocks && lo != (uintptr_t)stacks) {
            // Resident runs of this anonymous writable mapping.
            for (unsigned long at = lo; at < hi;) {
                unsigned long len = hi - at;
                if (len > (unsigned long)pg * sizeof vec)
                    len = (unsigned long)pg * sizeof vec;
                if (mincore((void *)at, len, vec) == 0) {
                    unsigned long np = len / (unsigned long)pg, run = 0;
                    for (unsigned long i = 0; i <= np; i++) {
                        int res = i < np && (vec[i] & 1);
                        if (res && !run)
                            run = at + i * (unsigned long)pg;
                        if (!res && run) {
                            out("R %lx %lx\n", run, at + i * (unsigned long)pg);
                            run = 0;
                        }
                    }
                }
                at += len;
            }
        }
        line = nl ? nl + 1 : line + strlen(line);
    }
    for (size_t i = 0; i <= bmask(); i++)
        if (blocks[i].addr)
            out("B %lx %u %u\n", (unsigned long)blocks[i].addr, blocks[i].size, blocks[i].stack);
    for (size_t i = 0; i < ((size_t)1 << STACK_BITS); i++)
        if (stacks[i].hash) {
            out("S %zu", i);
            for (uint32_t k = 2; k < stacks[i].n; k++)
                out(" %lx", (unsigned long)(uintptr_t)stacks[i].pc[k]);
            out("\n");
        }
    flush();
    close(out_fd);
}

// HEAPMAP_AT_MS: one more dump that many milliseconds after start (a program at rest).
static void locked_dump(void)
{
    inside = 1;
    pthread_mutex_lock(&lock);
    dump();
    pthread_mutex_unlock(&lock);
}

static void *timed_dump(void *arg)
{
    usleep((useconds_t)(uintptr_t)arg * 1000);
    locked_dump();
    return NULL;
}

// HEAPMAP_ON_FILE: a dump each time HEAPMAP_DIR/heapmap.now appears (looked for every 20 ms).
static void *file_dump(void *arg)
{
    (void)arg;
    char now[300];
    snprintf(now, sizeof now, "%s/heapmap.now", dir);
    for (;;) {
        usleep(20 * 1000);
        if (access(now, F_OK) == 0) {
            locked_dump();
            unlink(now);
        }
    }
    return NULL;
}

int malloc_trim(size_t pad)
{
    int r = real_trim ? real_trim(pad) : 0;
    if (!ready)
        return r;
    inside = 1;
    pthread_mutex_lock(&lock);
    if (++trims % every == 0)
        dump();
    pthread_mutex_unlock(&lock);
    inside = 0;
    return r;
}
