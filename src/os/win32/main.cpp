// The entry point, wmain for the arguments in UTF-16: the one file of the platform that
// reaches up into the program.
#include "app/driver.h"

extern "C" int wmain(int argc, wchar_t* argv[])
{
    return run_command_line({argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0)});
}
