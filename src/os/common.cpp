// What both platforms do alike, above their own calls.
#include "os/os.h"
#include "os/batch_outputs.h"

#include <atomic>

namespace {

// Set by the main thread before the workers start, read by them.
std::atomic<const BatchOutputs*> given_batch_outputs{nullptr};

} // namespace

void set_batch_outputs(const BatchOutputs* outputs)
{
    given_batch_outputs.store(outputs);
}

const BatchOutputs* batch_outputs()
{
    return given_batch_outputs.load();
}
