// The entry point: the one file of the platform that reaches up into the program.
#include "app/driver.h"

int main(int argc, char* argv[])
{
    return run_command_line({argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)});
}
