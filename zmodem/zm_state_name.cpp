// Names of the engine states, for diagnostics and test messages.
#include "zmodem/zm_common.h"
#include "zmodem/zmodem.h"

using namespace zm;

extern "C" const char *zm_state_name(int32_t state) {
    switch (state) {
    case ZM_RECV_START: return "ZM_RECV_START";
    case ZM_RECV_FILE: return "ZM_RECV_FILE";
    case ZM_RECV_CHECK: return "ZM_RECV_CHECK";
    case ZM_RECV_INIT: return "ZM_RECV_INIT";
    case ZM_RECV_WRITE: return "ZM_RECV_WRITE";
    case ZM_RECV_READ: return "ZM_RECV_READ";
    case ZM_SEND_START: return "ZM_SEND_START";
    case ZM_SEND_INVITE: return "ZM_SEND_INVITE";
    case ZM_SEND_DATA: return "ZM_SEND_DATA";
    case ZM_SEND_FILE_INFO: return "ZM_SEND_FILE_INFO";
    case ZM_SEND_HEADER: return "ZM_SEND_HEADER";
    case ZM_SEND_READ_FILE: return "ZM_SEND_READ_FILE";
    case ZM_SEND_FILE_CRC: return "ZM_SEND_FILE_CRC";
    case ZM_SEND_END: return "ZM_SEND_END";
    case ZM_SEND_RQINIT: return "ZM_SEND_RQINIT";
    case ZM_SEND_READ_FRAME: return "ZM_SEND_READ_FRAME";
    case ZM_SEND_SUBPACKET: return "ZM_SEND_SUBPACKET";
    case ZM_SEND_ZDATA: return "ZM_SEND_ZDATA";
    case ZM_SEND_REPROCESS: return "ZM_SEND_REPROCESS";
    default: return "?";
    }
}
