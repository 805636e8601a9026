// The one loop that every reader of an input runs: the platform supplies its read call, which
// retries what may be retried and keeps the system's reason for a failure; the loop gathers
// what the calls give until the buffer is full or the input ends. Pure.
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
