// The testbed's own preload, loaded before umockdev's (LD_PRELOAD="this:libumockdev-preload.so.0").
// It mends two faults of umockdev 0.17's preload around opening device nodes; no real kernel has
// either, so the programs under test need no change.
//
// Failed opens leak. umockdev connects a socket to the testbed's ioctl handler after every open()
// of a /dev path and files it under the descriptor the open returned, even when the open failed:
// each failed open leaks that socket, and the 51st aborts the process ("fd_map_add(): overflow").
// A program the user may not let open an instrument retries its open for as long as it waits for
// the udev rule, so umockdev must not see those opens fail:
// - an emulated node the caller may not open is refused here, with the kernel's own answer to
//   the same open, before umockdev's preload sees the call: no socket at all;
// - any other failed open of a /dev path (a node gone between listing and opening) goes through
//   umockdev, and the record it filed under descriptor -1 is dropped straight away with
//   umockdev's close(-1), which closes its socket.
//
// Parallel opens collide. umockdev files each socket in a fixed table, outside any lock: it takes
// the first free slot and fills it in. Two threads that open device nodes at the same moment
// (tevra-flash write --all opening eight re-enumerated instruments) can take the same slot, and
// one of the two descriptors is lost. Its ioctls then reach the testbed's FIFO itself, which
// answers every URB with ENOTTY: libusb reports LIBUSB_ERROR_IO for every transfer on a handle
// that opened fine, or a transfer never completes. Closing removes an entry from the same table.
// So one /dev open or close of a process runs at a time here. (umockdev's ioctl wrapper reads the
// table under a lock of its own, which an open does not take; that window is far narrower and
// stays open.)
//
// Loaded into every program of a testbed, instrumented or not, so it is built without sanitizers.
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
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

typedef int (*OpenCall) (const char*, int, ...);
typedef int (*OpenNoModeCall) (const char*, int);
typedef FILE* (*FopenCall) (const char*, const char*);
typedef int (*CloseCall) (int);
typedef int (*FcloseCall) (FILE*);

static int nextClose (int fd)
{
    static void* slot;
    CloseCall call = (CloseCall) nextSymbol (&slot, "close");
    return call != NULL ? call (fd) : -1;
}

typedef int (*OpenAtCall) (int, const char*, int, ...);

static int plainOpen (const char* path, int flags)
{
    // umockdev's openat never connects a socket, and the testbed's own files lie outside the
    // paths it redirects: this is the kernel's open.
    static void* slot;
    OpenAtCall call = (OpenAtCall) nextSymbol (&slot, "openat");
    return call != NULL ? call (AT_FDCWD, path, flags) : -1;
}

static int isDevicePath (const char* path)
{
    // umockdev looks at the path as given: relative paths never get a socket.
    return path != NULL && strncmp (path, "/dev/", 5) == 0;
}

// The file umockdev's preload opens for `path` when the testbed emulates it.
static int emulatedNode (const char* path, char* node, size_t size)
{
    const char* root = getenv ("UMOCKDEV_DIR");
    if (root == NULL || ! isDevicePath (path))
        return 0;

    const int disabled = snprintf (node, size, "%s/disabled", root);
    if (disabled < 0 || (size_t) disabled >= size || access (node, F_OK) == 0)
        return 0;

    const int length = snprintf (node, size, "%s%s", root, path);
    return length > 0 && (size_t) length < size && access (node, F_OK) == 0;
}

// The same open of the node itself, without creating, truncating or waiting for a FIFO's other
// end: nonzero, with the error in *error, when it is refused for want of permission.
static int refusedForPermission (const char* node, int flags, int* error)
{
    const int probeFlags = (flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_TMPFILE)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = plainOpen (node, probeFlags);

    if (fd >= 0)
    {
        nextClose (fd);
        return 0;
    }

    if (errno != EACCES && errno != EPERM)
        return 0;

    *error = errno;
    return 1;
}

static int openDevice (const char* path, int flags, mode_t mode, void** slot, const char* name, int withMode)
{
    void* call = nextSymbol (slot, name);
    if (call == NULL)
    {
        errno = ENOSYS;
        return -1;
    }

    if (! isDevicePath (path))
        return withMode ? ((OpenCall) call) (path, flags, mode) : ((OpenNoModeCall) call) (path, flags);

    const int errnoBefore = errno;
    char node[PATH_MAX];
    int error = 0;

    if (emulatedNode (path, node, sizeof node) && refusedForPermission (node, flags, &error))
    {
        errno = error;
        return -1;
    }

    errno = errnoBefore;
    lockTable();
    const int fd = withMode ? ((OpenCall) call) (path, flags, mode) : ((OpenNoModeCall) call) (path, flags);
    const int failure = errno;

    if (fd < 0)
        nextClose (-1);
    else
        markDescriptor (fd, 1);

    unlockTable();
    errno = failure;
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
    return openDevice (path, flags, mode, &slot, "open", 1);
}

int open64 (const char* path, int flags, ...)
{
    static void* slot;
    va_list arguments;
    va_start (arguments, flags);
    const mode_t mode = modeArgument (flags, arguments);
    va_end (arguments);
    return openDevice (path, flags, mode, &slot, "open64", 1);
}

int __open_2 (const char* path, int flags);
int __open_2 (const char* path, int flags)
{
    static void* slot;
    return openDevice (path, flags, 0, &slot, "__open_2", 0);
}

int __open64_2 (const char* path, int flags);
int __open64_2 (const char* path, int flags)
{
    static void* slot;
    return openDevice (path, flags, 0, &slot, "__open64_2", 0);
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
