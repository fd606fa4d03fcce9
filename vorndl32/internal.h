// Internal declarations of the port library, shared by the common code and
// the POSIX and Win32 backends.
#ifndef VORNDL32_INTERNAL_H
#define VORNDL32_INTERNAL_H

#include "vorndl32.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorndl {

// A fixed-capacity byte ring.  Capacity is set once, when the port opens;
// nothing here ever grows.
class Queue {
public:
    void init(uint32_t capacity)
    {
        buf_.assign(capacity, 0);
        head_ = size_ = 0;
        high_ = 0;
    }
    uint32_t capacity() const { return (uint32_t)buf_.size(); }
    uint32_t size() const { return size_; }
    uint32_t room() const { return capacity() - size_; }
    uint32_t high_water() const { return high_; }
    bool empty() const { return size_ == 0; }
    void clear() { head_ = size_ = 0; }

    void push(const uint8_t *p, uint32_t n)
    {
        uint32_t cap = capacity();
        for (uint32_t i = 0; i < n; ++i)
            buf_[(head_ + size_ + i) % cap] = p[i];
        size_ += n;
        if (size_ > high_)
            high_ = size_;
    }
    void push1(uint8_t b) { push(&b, 1); }
    void pop(uint8_t *p, uint32_t n)
    {
        uint32_t cap = capacity();
        for (uint32_t i = 0; i < n; ++i)
            p[i] = buf_[(head_ + i) % cap];
        drop(n);
    }
    uint8_t pop1()
    {
        uint8_t b;
        pop(&b, 1);
        return b;
    }
    void drop(uint32_t n)
    {
        head_ = (head_ + n) % capacity();
        size_ -= n;
        if (size_ == 0)
            head_ = 0;
    }
    // The longest stretch of queued bytes that lies in one piece.
    const uint8_t *front_run(uint32_t *n) const
    {
        uint32_t cap = capacity();
        uint32_t run = cap - head_;
        *n = size_ < run ? size_ : run;
        return buf_.data() + head_;
    }
    // The longest stretch of free space in one piece, for a device read.
    uint8_t *free_run(uint32_t *n)
    {
        uint32_t cap = capacity();
        uint32_t tail = (head_ + size_) % cap;
        uint32_t run = (tail >= head_ && size_ < cap) ? cap - tail : head_ - tail;
        if (size_ == cap)
            run = 0;
        *n = run;
        return buf_.data() + tail;
    }
    void commit(uint32_t n)
    {
        size_ += n;
        if (size_ > high_)
            high_ = size_;
    }

private:
    std::vector<uint8_t> buf_;
    uint32_t head_ = 0, size_ = 0, high_ = 0;
};

struct Port;

// A device or standard input/output, as the backend drives it.
class Device {
public:
    virtual ~Device() = default;
    // Moves what the system has into p.rx (up to its room) and what p.tx
    // holds to the system; clears p.line_ok on a hang-up.
    virtual void pump(Port &p) = 0;
    // Bytes handed to the driver and not yet sent, where the system tells.
    virtual uint32_t driver_pending() = 0;
    virtual void purge(int mode) = 0;
};

// One end of a simulated line (defined in simline.cpp).
struct Line;

struct Port {
    int32_t number = 0;
    int32_t kind = 0;
    uint32_t baud = 0;
    uint32_t latency_us = 0;
    Queue rx, tx;
    bool line_ok = true;
    // Cleared by port_close under mtx: an operation that found the port in
    // the table just before it was closed must not touch it any more.
    bool open = true;
    std::shared_ptr<std::mutex> mtx;   // shared by both ends of a line

    uint32_t status_queries = 0, reads = 0, writes = 0, purges = 0;
    uint32_t bytes_read = 0, bytes_written = 0, overruns = 0;
    uint32_t bit_errors = 0, bytes_dropped = 0;
    uint32_t errors_since_query = 0;

    std::unique_ptr<Device> dev;
    std::shared_ptr<Line> line;
    int end = 0;
};

// Simulated line (simline.cpp); called with the line's mutex held.
void line_advance(Port &p);
void line_purge_tx(Port &p);
// Returns the other end (now without LINE_OK), or null.
Port *line_close_end(Port &p);
std::shared_ptr<Line> line_create(const SimLineConfig &cfg, Port *a, Port *b);

// Backends (posix/*.cpp, win32/*.cpp).
int32_t backend_open_device(const char *path, int32_t baud, uint32_t rxq, uint32_t txq,
                            std::unique_ptr<Device> &out);
int32_t backend_open_stdio(std::unique_ptr<Device> &out);
int32_t backend_error_text(uint32_t syscode, char *buffer, int32_t size);
void backend_list_devices(std::vector<std::string> &names);

// Copies text into buffer (NUL-terminated within size); returns the length written.
int32_t copy_text(const char *text, char *buffer, int32_t size);

} // namespace vorndl

#endif
