// A preload of the testbed's own, loaded before umockdev's (LD_PRELOAD="this:libumockdev-preload.so.0"):
// one /dev open or close at a time in the process.
//
// After each open of a /dev path, umockdev's preload (0.17 as in later releases) connects a socket
// to the testbed's ioctl handler and files it in a fixed table of descriptors, outside any lock:
// it takes the first free slot and fills it in. Two threads that open device nodes at the same
// moment (tevra-flash write --all opening eight re-enumerated instruments) can take the same slot,
// and one of the two descriptors is lost. Its ioctls then reach the testbed's FIFO itself, which
// answers every URB with ENOTTY: libusb reports LIBUSB_ERROR_IO for every transfer on a handle
// that opened fine, or a transfer never completes. Closing removes an entry from the same table.
// No real kernel has anything of the kind, so the testbed serialises those calls here, around
// umockdev's wrappers. (Its ioctl wrapper reads the table under a lock of its own, which an open
// does not take; that window is far narrower and stays open.)
//
// Loaded into every program of a testbed, instrumented or not, so it is built without sanitizers.
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

// Recursive: umockdev's wrapper may open or close other files on the way.
static pthread_mutex_t tableLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// The descriptors opened by a /dev path, the only ones umockdev may have filed: other closes (the
// testbed's own, when it runs in the same process) never wait for the lock.
#define DESCRIPTOR_LIMIT 65536
static unsigned char deviceDescriptor[DESCRIPTOR_LIMIT];

static void markDescriptor (int fd, unsigned char device)
{
    if (fd >= 0 && fd < DESCRIPTOR_LIMIT)
        __atomic_store_n (&deviceDescriptor[fd], device, __ATOMIC_RELEASE);
}

static int isDeviceDescriptor (int fd)
{
    return fd >= 0 && fd < DESCRIPTOR_LIMIT && __atomic_load_n (&deviceDescriptor[fd], __ATOMIC_ACQUIRE) != 0;
}
static pthread_once_t forkHandlers = PTHREAD_ONCE_INIT;

// A child forked while another thread held the lock starts with a fresh one: its only thread
// must be able to open its files.
static void childAfterFork (void)
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init (&attributes);
    pthread_mutexattr_settype (&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init (&tableLock, &attributes);
    pthread_mutexattr_destroy (&attributes);
}

static void installForkHandlers (void)
{
    pthread_atfork (NULL, NULL, childAfterFork);
}

static void lockTable (void)
{
    pthread_once (&forkHandlers, installForkHandlers);
    pthread_mutex_lock (&tableLock);
}

static void unlockTable (void)
{
    pthread_mutex_unlock (&tableLock);
}

static void* nextSymbol (void** slot, const char* name)
{
    void* symbol = __atomic_load_n (slot, __ATOMIC_ACQUIRE);
    if (symbol == NULL)
    {
        symbol = dlsym (RTLD_NEXT, name);
        __atomic_store_n (slot, symbol, __ATOMIC_RELEASE);
    }
    return symbol;
}

// umockdev files only what is opened by a /dev path as given.
static int isDevicePath (const char* path)
{
    return path != NULL && strncmp (path, "/dev/", 5) == 0;
}

typedef int (*OpenCall) (const char*, int, ...);
typedef int (*OpenNoModeCall) (const char*, int);
typedef FILE* (*FopenCall) (const char*, const char*);
typedef int (*CloseCall) (int);
typedef int (*FcloseCall) (FILE*);

static int openPath (const char* path, int flags, mode_t mode, void** slot, const char* name, int withMode)
{
    void* call = nextSymbol (slot, name);
    if (call == NULL)
    {
        errno = ENOSYS;
        return -1;
    }

    const int device = isDevicePath (path);
    if (device)
        lockTable();

    const int fd = withMode ? ((OpenCall) call) (path, flags, mode) : ((OpenNoModeCall) call) (path, flags);

    if (device)
    {
        const int error = errno;
        markDescriptor (fd, 1);
        unlockTable();
        errno = error;
    }

    return fd;
}

static mode_t modeArgument (int flags, va_list arguments)
{
    return __OPEN_NEEDS_MODE (flags) ? (mode_t) va_arg (arguments, int) : 0;
}

int open (const char* path, int flags, ...)
{
    static void* slot;
    va_list arguments;
    va_start (arguments, flags);
    const mode_t mode = modeArgument (flags, arguments);
    va_end (arguments);
    return openPath (path, flags, mode, &slot, "open", 1);
}

int open64 (const char* path, int flags, ...)
{
    static void* slot;
    va_list arguments;
    va_start (arguments, flags);
    const mode_t mode = modeArgument (flags, arguments);
    va_end (arguments);
    return openPath (path, flags, mode, &slot, "open64", 1);
}

int __open_2 (const char* path, int flags);
int __open_2 (const char* path, int flags)
{
    static void* slot;
    return openPath (path, flags, 0, &slot, "__open_2", 0);
}

int __open64_2 (const char* path, int flags);
int __open64_2 (const char* path, int flags)
{
    static void* slot;
    return openPath (path, flags, 0, &slot, "__open64_2", 0);
}

static FILE* fopenPath (const char* path, const char* mode, void** slot, const char* name)
{
    FopenCall call = (FopenCall) nextSymbol (slot, name);
    if (call == NULL)
    {
        errno = ENOSYS;
        return NULL;
    }

    const int device = isDevicePath (path);
    if (device)
        lockTable();

    FILE* file = call (path, mode);

    if (device)
    {
        const int error = errno;
        if (file != NULL)
            markDescriptor (fileno (file), 1);
        unlockTable();
        errno = error;
    }

    return file;
}

FILE* fopen (const char* path, const char* mode)
{
    static void* slot;
    return fopenPath (path, mode, &slot, "fopen");
}

FILE* fopen64 (const char* path, const char* mode)
{
    static void* slot;
    return fopenPath (path, mode, &slot, "fopen64");
}

int close (int fd)
{
    static void* slot;
    CloseCall call = (CloseCall) nextSymbol (&slot, "close");
    if (call == NULL)
    {
        errno = ENOSYS;
        return -1;
    }

    if (! isDeviceDescriptor (fd))
        return call (fd);

    lockTable();
    markDescriptor (fd, 0);
    const int result = call (fd);
    const int error = errno;
    unlockTable();
    errno = error;
    return result;
}

int fclose (FILE* file)
{
    static void* slot;
    FcloseCall call = (FcloseCall) nextSymbol (&slot, "fclose");
    if (call == NULL)
    {
        errno = ENOSYS;
        return EOF;
    }

    const int fd = file != NULL ? fileno (file) : -1;
    if (! isDeviceDescriptor (fd))
        return call (file);

    lockTable();
    markDescriptor (fd, 0);
    const int result = call (file);
    const int error = errno;
    unlockTable();
    errno = error;
    return result;
}
