// vornxfer: send, receive and loop back files over a serial line.
#include <iostream>

#include "trace.h"
#include "vornxfer_cli.h"

int main(int argc, char **argv)
{
    vornxfer_install_trace();
    return vornxfer_main(argc, argv, std::cout, std::cerr);
}
