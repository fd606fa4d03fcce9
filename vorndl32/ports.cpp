// Port library (to be written).
#include "vorndl32.h"
