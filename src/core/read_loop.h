// The one loop that every reader of an input runs, and the one that every writer runs: the
// platform supplies its call, which retries what may be retried and keeps the system's reason
// for a failure; the loop gathers what the calls give until the buffer is full (or written) or
// the input ends. Pure.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads into `into` until `count` bytes are there or the input ends; `got` says how many came.
// `read_some(into, wanted, done)` is the platform's call: it reads up to `wanted` bytes into
// `into`, `done` being how many this loop has gathered before it, and returns how many came, 0
// at the input's end, or a negative number when the read failed. False if a read failed.
template <class ReadSome>
bool read_until_full(std::uint8_t* into, std::size_t count, std::size_t& got, ReadSome&& read_some)
{
    got = 0;
    while (got < count) {
        const std::int64_t now = read_some(into + got, count - got, got);
        if (now < 0) {
            return false;
        }
        if (now == 0) {
            break;
        }
        got += static_cast<std::size_t>(now);
    }
    return true;
}

// Writes all `count` bytes at `bytes`. `write_some(from, wanted, done)` is the platform's call:
// it writes up to `wanted` bytes from `from`, `done` being how many this loop has written before
// it, and returns how many went, or 0 or a negative number when the write failed. False if a
// write failed.
template <class WriteSome>
bool write_until_done(const std::uint8_t* bytes, std::size_t count, WriteSome&& write_some)
{
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t now = write_some(bytes + done, count - done, done);
        if (now <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(now);
    }
    return true;
}
