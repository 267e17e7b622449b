// A local image file read by the one reader both front ends use: whole, to its end, bounded by
// the capacity, and refused when it changes while it is read.
#include "LocalImage.h"
#include "TempFolderTest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
using namespace tevra;

// Images are written into the inherited `folder`. Each test then opens them through LocalImageFile
// and reads them into a Buffer, whose hooks stand in for a writer at work and for memory that runs
// out.
class LocalImageTest : public TempFolderTest
{
protected:
    LocalImageTest() : TempFolderTest ("tevra-local-image-") {}

    // Opens with "wb", so a second call with the same name replaces the file, whatever an earlier
    // case did to its size or contents.
    std::string file (const std::string& name, size_t size)
    {
        const auto path = folder + "/" + name;
        std::vector<uint8_t> bytes (size);
        // The value follows from the position, so a test can compute what byte it expects. Byte
        // 999 is 6994 mod 256, which is 82.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t> (i * 7 + 1);
        FILE* out = std::fopen (path.c_str(), "wb");
        std::fwrite (bytes.data(), 1, bytes.size(), out);
        std::fclose (out);
        return path;
    }

};

// What the reader does to the caller's buffer; `during` runs at the first time it sizes it,
// after the reader has taken the file's size: a writer at that moment.
struct Buffer
{
    std::vector<uint8_t> bytes;
    std::function<void()> during;
    // A request of this size or more gets a null pointer; the default refuses no realistic
    // request.
    size_t failFrom = SIZE_MAX;  // a size the memory cannot give
    // The largest size granted. Refused requests are not counted, so 0 means no memory beyond zero
    // bytes was handed out.
    size_t largest = 0;

    // The returned function holds `this`, so the Buffer must stay where it is and outlive the
    // read. A growing request keeps the bytes already stored, but the pointer from an earlier call
    // may no longer be valid.
    ImageBuffer function()
    {
        return [this] (size_t size) -> uint8_t*
        {
            // The exchange empties `during` before the call, so the change to the file happens
            // once even if the reader sizes its buffer several times.
            if (during)
                std::exchange (during, nullptr)();
            // Refusing comes before `largest` and `bytes` are touched, so both keep what the last
            // granted request left.
            if (size >= failFrom)
                return nullptr;
            largest = std::max (largest, size);
            bytes.resize (size);
            return bytes.data();
        };
    }
};

void append (const std::string& path, size_t bytes)
{
    FILE* out = std::fopen (path.c_str(), "ab");
    for (size_t i = 0; i < bytes; ++i)
        std::fputc ('+', out);
    std::fclose (out);
}
} // namespace

TEST_F (LocalImageTest, ReadsWhatTheFileHoldsAtOneMomentOrRefusesIt)
{
    struct Case
    {
        const char* name;
        size_t size;
        // The most bytes the read may deliver; a file of exactly this size is still read.
        uint64_t capacity;
        std::function<void (const std::string&)> during;  // to the file, once its size was taken
        size_t failFrom;
        ImageReadResult result;
        // Compared for tooLarge rows alone; the 0 in the `changed` rows is a filler.
        uint64_t reportedSize;
        // True when the reported size is a lower bound, false when it is the file's exact size.
        bool atLeast;
    };

    // The size is known before reading, so 1001 bytes against a capacity of 1000 is reported
    // exactly. When memory is refused the report is the capacity plus one, 4001, as a lower bound,
    // although this file holds 1000 bytes.
    const Case cases[] = {
        { "fits", 1000, 1000, {}, SIZE_MAX, ImageReadResult::read, 1000, false },
        { "larger by its size", 1001, 1000, {}, SIZE_MAX, ImageReadResult::tooLarge, 1001, false },
        { "grows while read", 1000, 4000, [] (const std::string& p) { append (p, 10); }, SIZE_MAX, ImageReadResult::changed, 0, false },
        { "shrinks while read", 1000, 4000, [] (const std::string& p) { ASSERT_EQ (truncate (p.c_str(), 10), 0); }, SIZE_MAX,
          ImageReadResult::changed, 0, false },
        { "rewritten in place while read", 1000, 4000,
          [] (const std::string& p)
          {
              // Opened without O_TRUNC, so the length stays 1000 and the size alone cannot reveal
              // the change.
              const int fd = open (p.c_str(), O_WRONLY);
              // The first entry leaves the access time alone; the second sets the modification
              // time to one second after the epoch. A fixed, far-off time makes the change visible
              // even when the clock is too coarse to tell the write from the file's creation.
              struct timespec later[2] = { { 0, UTIME_OMIT }, { 1, 0 } };
              ASSERT_EQ (pwrite (fd, "x", 1, 0), 1);
              futimens (fd, later);
              close (fd);
          },
          SIZE_MAX, ImageReadResult::changed, 0, false },
        { "memory refused", 1000, 4000, {}, 1, ImageReadResult::tooLarge, 4001, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto path = file ("image.bin", c.size);
        LocalImageFile image;
        ASSERT_TRUE (image.open (path));

        Buffer buffer;
        // An empty function must not be wrapped: the wrapper would count as set, and calling the
        // empty one inside it would throw.
        if (c.during)
            buffer.during = [&] { c.during (path); };
        buffer.failFrom = c.failFrom;
        const auto read = image.read (c.capacity, buffer.function());

        EXPECT_EQ (read.result, c.result);
        if (c.result == ImageReadResult::read)
        {
            EXPECT_EQ (read.size, c.size);
            // Must stop the test on a mismatch, because the next line indexes byte 999, the last
            // of the 1000.
            ASSERT_EQ (buffer.bytes.size(), c.size);
            EXPECT_EQ (buffer.bytes[999], static_cast<uint8_t> (999 * 7 + 1));
        }
        if (c.result == ImageReadResult::tooLarge)
        {
            EXPECT_EQ (read.size, c.reportedSize);
            EXPECT_EQ (read.sizeAtLeast, c.atLeast);
        }
        // A file refused by its size is not read into memory at all.
        if (c.result == ImageReadResult::tooLarge && ! c.atLeast)
        {
            EXPECT_EQ (buffer.largest, 0u);
        }
    }
}

// These paths have no size to look up beforehand, so the reader finds out by reading. One byte
// past the capacity is enough to prove a stream too large, which is what ends the read of the
// endless /dev/zero.
TEST_F (LocalImageTest, AStreamIsReadNoFurtherThanTheCapacityAndOneByte)
{
    struct Case
    {
        const char* path;
        uint64_t capacity;
        size_t failFrom;
        ImageReadResult result;
        uint64_t size;
    };

    // With a capacity of 1 MiB the report is 1048577. In the second row memory is refused from 1
    // MiB on, yet the report is still the capacity plus one, 3145729. /dev/null ends at once and
    // counts as a complete read of 0 bytes.
    const Case cases[] = {
        { "/dev/zero", 1 << 20, SIZE_MAX, ImageReadResult::tooLarge, (1 << 20) + 1 },
        { "/dev/zero", 3 << 20, 1 << 20, ImageReadResult::tooLarge, (3 << 20) + 1 },  // the memory gives up first
        { "/dev/null", 1 << 20, SIZE_MAX, ImageReadResult::read, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.path) + " " + std::to_string (c.capacity));
        LocalImageFile image;
        // Device nodes open here because the regular-files-only argument is left out.
        ASSERT_TRUE (image.open (c.path));
        Buffer buffer;
        buffer.failFrom = c.failFrom;
        const auto read = image.read (c.capacity, buffer.function());
        EXPECT_EQ (read.result, c.result);
        EXPECT_EQ (read.size, c.size);
        // The one extra byte is the probe beyond the capacity; the buffer may grow that far and no
        // further.
        EXPECT_LE (buffer.largest, c.capacity + 1);
        if (c.result == ImageReadResult::tooLarge)
        {
            EXPECT_TRUE (read.sizeAtLeast);
        }
    }
}

TEST_F (LocalImageTest, APipeIsReadToItsEnd)
{
    int fds[2];
    ASSERT_EQ (pipe (fds), 0);
    const std::string text (5000, 'p');
    // 5000 bytes fit in the pipe's own buffer, so this write returns although nobody is reading
    // yet.
    ASSERT_EQ (write (fds[1], text.data(), text.size()), static_cast<ssize_t> (text.size()));
    // The reader sees the end of the pipe when no write end is left open; without this close it
    // would wait for more.
    close (fds[1]);

    LocalImageFile image;
    // Opening through /proc gives the image its own descriptor for the same pipe. The test's read
    // end may be closed only after that, or the pipe and its contents would be gone.
    ASSERT_TRUE (image.open ("/proc/self/fd/" + std::to_string (fds[0])));
    close (fds[0]);
    Buffer buffer;
    const auto read = image.read (1 << 20, buffer.function());
    EXPECT_EQ (read.result, ImageReadResult::read);
    EXPECT_EQ (std::string (buffer.bytes.begin(), buffer.bytes.end()), text);
}

// With `regularOnly` set, a folder, a FIFO and a device are refused. Opening a FIFO for reading
// normally blocks until a writer comes, so a reader that simply opened the path would hang this
// test.
TEST_F (LocalImageTest, TheWindowOpensOnlyRegularFilesAndNeverWaits)
{
    const auto fifo = folder + "/fifo";
    ASSERT_EQ (mkfifo (fifo.c_str(), 0600), 0);

    struct Case
    {
        std::string path;
        bool regularOnly;
        bool opens;
    };
    // The last row creates its file while the table is being built, so it exists before the loop
    // starts. A folder is refused in both modes.
    const Case cases[] = {
        { folder, false, false },              // a folder
        { folder, true, false },
        { fifo, true, false },                 // no writer: refused at once, not waited for
        { "/dev/zero", true, false },
        { folder + "/missing", false, false },
        { file ("plain.bin", 10), true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.path + (c.regularOnly ? " regular only" : ""));
        LocalImageFile image;
        EXPECT_EQ (image.open (c.path, c.regularOnly), c.opens);
    }
}

// A capacity below the limit passes through unchanged, and 8 GiB is cut to maxImageBytes. The cast
// comes before the shift because 8 << 30 does not fit in a 32-bit int.
TEST (ImageCapacity, NoTargetOffersMoreThanAnImageMayBe)
{
    EXPECT_EQ (imageCapacity (1000), 1000u);
    EXPECT_EQ (imageCapacity (uint64_t (8) << 30), maxImageBytes);
}
