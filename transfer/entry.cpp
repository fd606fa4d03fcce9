// Transfer entry points (to be written).
#include "transfer/xfer_transfer.h"
namespace { [[maybe_unused]] int transfer_placeholder = 0; }
