// The floor for a run on a small file that any converter pays, beside the empty program: a
// program linked as sm2wav is that copies its input into a new file through 16 KiB of its own
// memory (4 pages to fault in; a converter must have the bytes in its memory), with none of
// sm2wav's checks (no folder is looked at, nothing is made unnamed first, no time is kept).
// Usage: sm2wav_copy INPUT OUTPUT (OUTPUT must not exist).
#include <fcntl.h>
#include <unistd.h>

namespace {
char buffer[1 << 14];
}

int main(int argc, char* argv[])
{
    if (argc != 3) {
        return 2;
    }
    const int input = open(argv[1], O_RDONLY | O_CLOEXEC);
    const int output = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (input < 0 || output < 0) {
        return 1;
    }
    for (;;) {
        const ssize_t got = read(input, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0 || write(output, buffer, static_cast<size_t>(got)) != got) {
            return 1;
        }
    }
    return close(output) == 0 ? 0 : 1;
}
