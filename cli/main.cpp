// vornxfer: send, receive and loop back files over a serial line.
#include <iostream>

#include "vornxfer_cli.h"

int main(int argc, char **argv)
{
    return vornxfer_main(argc, argv, std::cout, std::cerr);
}
