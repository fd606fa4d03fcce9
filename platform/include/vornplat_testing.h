/* vornplat_testing.h - test hooks of the POSIX platform layer.
 *
 * Fault injection: a test hands the layer a plan that makes the Nth call of
 * ReadFile, WriteFile, SetFilePointer or GlobalAlloc fail, or the Nth
 * WriteFile stop short as on a full disk.  The only thing the layer reads in normal use is
 * one pointer, null unless a test has set a plan; the plan itself (counters
 * included) is the test's memory.  Calls are counted whether or not they
 * fail, so a clean run with a plan whose fail_at are all 0 tells how many
 * calls of each kind a transfer makes.
 *
 * Probes: how many handles (files and searches) are open and how many
 * global memory blocks are allocated, for a teardown check that a transfer
 * left nothing behind.
 *
 * POSIX builds only: on Windows the platform is the system, which has no
 * such hooks.  Not for product code.
 */
#ifndef VORNPLAT_TESTING_H
#define VORNPLAT_TESTING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VORNPLAT_FAULT_READ = 0,   /* ReadFile */
    VORNPLAT_FAULT_WRITE = 1,  /* WriteFile */
    VORNPLAT_FAULT_SEEK = 2,   /* SetFilePointer */
    VORNPLAT_FAULT_ALLOC = 3,  /* GlobalAlloc: returns null, out of memory */
    VORNPLAT_FAULT_KINDS = 4
};

typedef struct VornplatFaultPlan {
    /* 1-based number of the call that fails; 0: none fails. */
    uint32_t fail_at[VORNPLAT_FAULT_KINDS];
    /* Calls made so far (the failing ones included). */
    uint32_t calls[VORNPLAT_FAULT_KINDS];
    /* Non-zero: every call after the failing one fails too, as a disk that
       has filled up stays full. */
    int32_t sticky;
    /* Non-zero: the failing WriteFile first writes half of its bytes (at
       least one byte when it was asked for two or more) and then meets a
       full disk, as a real write into the last free blocks does; later
       sticky failures are full-disk failures too.  Zero: the call fails
       with an I/O error and writes nothing. */
    int32_t short_write;
    /* Calls that were made to fail. */
    uint32_t failed[VORNPLAT_FAULT_KINDS];
} VornplatFaultPlan;

/* Sets the plan (null: no injection).  The plan must outlive its use. */
void vornplat_set_fault_plan(VornplatFaultPlan *plan);

/* Open handles of the platform layer (files and directory searches). */
uint32_t vornplat_open_handles(void);
/* Global memory blocks allocated and not freed. */
uint32_t vornplat_global_blocks(void);

#ifdef __cplusplus
}
#endif

#endif
