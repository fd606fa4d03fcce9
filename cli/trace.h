/* The tool's trace switch (VORNXF32_TRACE), for the program only. */
#ifndef VORNXFER_TRACE_H
#define VORNXFER_TRACE_H

void vornxfer_install_trace();

#endif
