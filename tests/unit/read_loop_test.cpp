/*
 * Runs read_until_full and write_until_done against scripted results instead of a real file or
 * pipe. A lambda stands for the platform's call: it checks the position and remaining length the
 * loop passes in, then returns the next scripted number. The tests compare the loop's result, the
 * bytes counted and the number of calls, so both a missing and a surplus call show up.
 */
#include "core/read_loop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// What a platform's calls give in turn: a number of bytes, 0 for the end, -1 for a failure.
struct Case {
    std::string what;
    std::size_t count;
    std::vector<std::int64_t> calls;
    // The expected result of the loop; the write test uses this field for its own result too.
    bool read;
    std::size_t got;
    std::size_t calls_made;
};

TEST(ReadLoop, GathersUntilFullOrTheEnd)
{
    const Case cases[] = {
        {"one call fills it", 8, {8}, true, 8, 1},
        {"short reads, as a pipe gives them", 8, {3, 1, 4}, true, 8, 3},
        {"the end before it is full", 8, {3, 0}, true, 3, 2},
        {"the end at once", 8, {0}, true, 0, 1},
        {"nothing wanted: no call", 0, {}, true, 0, 0},
        {"a failure at once", 8, {-1}, false, 0, 1},
        {"a failure after some bytes keeps their count", 8, {5, -1}, false, 5, 2},
        {"no call once full", 4, {4, -1}, true, 4, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One byte more than asked for, so data() points at real storage even when count is 0.
        std::vector<std::uint8_t> buffer(c.count + 1);
        std::size_t call = 0;
        // A value no row expects, so a loop that leaves `got` unset is noticed, even where no call
        // is made.
        std::size_t got = 99;
        const bool read = read_until_full(buffer.data(), c.count, got,
                                          [&](std::uint8_t* into, std::size_t wanted, std::size_t done) {
                                              EXPECT_EQ(into, buffer.data() + done);
                                              EXPECT_EQ(done + wanted, c.count);
                                              // at() throws once the script runs out, so a surplus
                                              // call fails the test instead of reading past the
                                              // vector.
                                              const std::int64_t now = c.calls.at(call++);
                                              return now > static_cast<std::int64_t>(wanted)
                                                         ? static_cast<std::int64_t>(wanted)
                                                         : now;
                                          });
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(got, c.got);
        // In the row {4, -1} with count 4, one call fills the buffer and the -1 must stay unread.
        EXPECT_EQ(call, c.calls_made);
    }
}

TEST(WriteLoop, WritesEveryByteOrStopsAtAFailure)
{
    // Here `got` is how many bytes went before the loop ended.
    const Case cases[] = {
        {"one call writes it", 8, {8}, true, 8, 1},
        {"short writes, as a pipe takes them", 8, {3, 1, 4}, true, 8, 3},
        {"nothing wanted: no call", 0, {}, true, 0, 0},
        {"a failure at once", 8, {-1}, false, 0, 1},
        {"a failure after some bytes", 8, {5, -1}, false, 5, 2},
        {"a call that writes nothing is a failure, not a call to repeat", 8, {2, 0}, false, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::uint8_t> bytes(c.count + 1);
        std::size_t call = 0;
        // Counted by the lambda, as write_until_done returns only success or failure.
        std::size_t went = 0;
        const bool written = write_until_done(bytes.data(), c.count,
                                              [&](const std::uint8_t* from, std::size_t wanted, std::size_t done) {
                                                  EXPECT_EQ(from, bytes.data() + done);
                                                  EXPECT_EQ(done + wanted, c.count);
                                                  EXPECT_EQ(done, went);
                                                  const std::int64_t now = c.calls.at(call++);
                                                  // A failure's -1 must not be added, as it would wrap
                                                  // the unsigned count.
                                                  went += now > 0 ? static_cast<std::size_t>(now) : 0;
                                                  return now;
                                              });
        EXPECT_EQ(written, c.read);
        EXPECT_EQ(went, c.got);
        EXPECT_EQ(call, c.calls_made);
    }
}

} // namespace
