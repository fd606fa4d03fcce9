// cli_run.h - the tool run in-process, as the command line would run it:
// its exit status and what it wrote to standard output and error.
#ifndef VORN_TEST_CLI_RUN_H
#define VORN_TEST_CLI_RUN_H

#include <sstream>
#include <string>
#include <vector>

#include "vornxfer_cli.h"

namespace cli_test {

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

inline Outcome vornxfer(std::vector<std::string> args, bool terminal = false)
{
    args.insert(args.begin(), "vornxfer");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::ostringstream out, err;
    int status = vornxfer_run(static_cast<int>(args.size()), argv.data(), out, err, terminal);
    return {status, out.str(), err.str()};
}

}  // namespace cli_test

#endif
