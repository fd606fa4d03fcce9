// A minimal XMODEM-CRC sender played at the far end of a simulated line, as a
// clock agent: it runs whenever the caller's flow sleeps on the virtual
// clock, so a blocking receive moves real data without a second engine of
// ours on the line.  It answers the first 'C' with block 1, each ACK with
// the next block (NAK: the same block again), and ends after the ACK of its
// EOT.  Every byte it takes from the line is kept, so a test can look at
// what the receiver sent last (ten CAN bytes after a cancel).
#ifndef VORN_TESTS_UI_XMODEM_PEER_H
#define VORN_TESTS_UI_XMODEM_PEER_H

#include <cstdint>
#include <string>
#include "tests/support/crc_oracle.h"

#include "vornxf32.h"

namespace ui_test {

inline uint16_t crc16_xmodem(const uint8_t *data, size_t n) { return crc_oracle::crc16(data, n); }

class XmodemSender {
public:
    XmodemSender(int32_t port, std::string data) : port_(port), data_(std::move(data)) {
        id_ = clock_add_agent(&XmodemSender::step, this);
    }
    ~XmodemSender() {
        if (!finished_) clock_remove_agent(id_);
    }
    XmodemSender(const XmodemSender &) = delete;
    XmodemSender &operator=(const XmodemSender &) = delete;

    bool finished() const { return finished_; }
    size_t blocks_acked() const { return acked_; }
    const std::string &heard() const { return heard_; }  // every byte taken from the line

    // The file as an XMODEM receiver stores it: padded with 0x1A to a whole block.
    std::string padded() const {
        std::string out = data_;
        while (out.size() % 128) out += '\x1a';
        return out;
    }

private:
    enum Phase { kWaitStart, kWaitAck, kWaitEotAck };

    static int32_t VORN_API step(void *context) {
        auto *self = static_cast<XmodemSender *>(context);
        self->run();
        if (self->finished_) return 0;
        clock_sleep(10);
        return 1;
    }

    void run() {
        PortStatus st{};
        while (!finished_ && port_getstatus(port_, &st) == 0 && st.rx_waiting > 0) {
            char c;
            if (port_read(port_, 1, &c) != 0) return;
            heard_ += c;
            on_byte(static_cast<uint8_t>(c));
        }
    }

    void on_byte(uint8_t c) {
        switch (phase_) {
        case kWaitStart:
            if (c == 'C') {
                phase_ = kWaitAck;
                send_block();
            }
            break;
        case kWaitAck:
            if (c == 0x06) {
                ++acked_;
                if (acked_ * 128 >= data_.size()) {
                    phase_ = kWaitEotAck;
                    put("\x04");
                } else {
                    send_block();
                }
            } else if (c == 0x15) {
                send_block();
            }
            break;
        case kWaitEotAck:
            if (c == 0x06) finished_ = true;
            else if (c == 0x15) put("\x04");
            break;
        }
    }

    void send_block() {
        uint8_t block[133];
        block[0] = 0x01;
        block[1] = static_cast<uint8_t>(acked_ + 1);
        block[2] = static_cast<uint8_t>(~block[1]);
        for (size_t i = 0; i < 128; ++i) {
            size_t at = acked_ * 128 + i;
            block[3 + i] = at < data_.size() ? static_cast<uint8_t>(data_[at]) : 0x1a;
        }
        uint16_t crc = crc16_xmodem(block + 3, 128);
        block[131] = static_cast<uint8_t>(crc >> 8);
        block[132] = static_cast<uint8_t>(crc);
        put(std::string(reinterpret_cast<const char *>(block), sizeof block));
    }

    void put(const std::string &bytes) { port_write(port_, static_cast<int32_t>(bytes.size()), bytes.data()); }

    int32_t port_;
    std::string data_;
    int32_t id_ = 0;
    Phase phase_ = kWaitStart;
    size_t acked_ = 0;
    bool finished_ = false;
    std::string heard_;
};

}  // namespace ui_test

#endif
