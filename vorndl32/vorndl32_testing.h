/* vorndl32_testing.h - test hooks of the port library.
 *
 * Fault injection: a plan makes the Nth port_write (of one port, or of any)
 * fail with PORT_ERR_IO, as a device write error does.  Only writes of at
 * least one byte are counted, as those are the ones that move data.  The
 * library reads one pointer in port_write, null unless a test set a plan.
 *
 * Hang-up: the simulated line of a port drops for both ends at once, as a
 * cable pulled or a modem losing its carrier: what was queued or on the
 * wire is lost, what had arrived can still be read, and both ends lose
 * LINE_OK.
 *
 * Wait hook: called by a wait on the real clock (port_wait, port_poll,
 * port_wait_many over devices) after its last look at the ports and just
 * before it blocks in the system, with no lock of the library held.  A
 * test closes a port there, from another thread, to show that the close
 * still ends the wait.  A null hook: none (the library reads one pointer).
 *
 * Exported by the POSIX builds only (the Windows DLL exports its .def);
 * not for product code.
 */
#ifndef VORNDL32_TESTING_H
#define VORNDL32_TESTING_H

#include "vorndl32.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PortFaultPlan {
    int32_t  port;      /* the port whose writes are counted; -1: every port */
    uint32_t fail_at;   /* 1-based number of the write that fails; 0: none */
    int32_t  sticky;    /* non-zero: every later write fails too */
    uint32_t calls;     /* writes counted so far, failing ones included */
    uint32_t failed;    /* writes that were made to fail */
} PortFaultPlan;

void VORN_API port_testing_set_fault_plan(PortFaultPlan *plan);

/* 0, PORT_ERR_BAD_PORT (not open), PORT_ERR_BAD_ARG (not a simulated line). */
int32_t VORN_API port_testing_hangup(int32_t port);

typedef void (VORN_API *PortWaitHook)(void *context);
void VORN_API port_testing_set_wait_hook(PortWaitHook hook, void *context);

#ifdef __cplusplus
}
#endif

#endif
