// POSIX kernel part of the platform layer (to be written).
#include "winapi.h"
