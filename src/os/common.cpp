// What both platforms do alike, above their own calls: reading the input, the batch's
// interruption state, and the hook to the batch's record of its outputs.
#include "os/os.h"
#include "os/batch_outputs.h"
#include "os/common.h"
#include "core/read_loop.h"

// Each platform's one read call (`read_some`), which its internal header declares.
#ifdef _WIN32
#include "os/win32/internal.h"
using win32::read_some;
#else
#include "os/posix/internal.h"
#endif

#include <atomic>

std::atomic<bool> batch_running{false};
std::atomic<int> batch_interruption{0};
thread_local std::size_t worker_slot = 0;

namespace {

// Set by the main thread before the workers start, read by them.
std::atomic<const BatchOutputs*> given_batch_outputs{nullptr};

} // namespace

bool read_input(InputFile& input, std::uint8_t* into, std::size_t count)
{
    if (batch_interruption.load(std::memory_order_relaxed) != 0) {
        return false; // the file in progress is discarded rather than finished
    }
    std::size_t got = 0;
    if (!read_until_full(into, count, got, [&input](std::uint8_t* at, std::size_t wanted, std::size_t) {
            return read_some(input, at, wanted);
        })) {
        return false;
    }
    input.error = 0; // where it ended early
    return got == count;
}

void begin_batch()
{
    prepare_progress_wakeup();
    batch_running.store(true);
}

void become_worker(std::size_t number)
{
    worker_slot = number;
}

int interruption_received()
{
    return batch_interruption.load();
}

void set_batch_outputs(const BatchOutputs* outputs)
{
    given_batch_outputs.store(outputs);
}

const BatchOutputs* batch_outputs()
{
    return given_batch_outputs.load();
}
