// The camera's serial command set: 19 commands, each a fixed four-byte frame
// written to a serial port, with toggle states shared by every port.
//
// Port N is TABULO_SERIAL_DIR/comN when that exists, else /dev/ttyS(N-1);
// it is opened exclusively at 9600 baud, 8 data bits, no parity, 1 stop bit,
// with RTS held on. Nothing is read back: a command succeeds when its bytes
// were written.
//
// Thread-safe: the control lock is held for a whole command (command 14 holds
// it for about three seconds), and each port's lock for each write.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fd.h"

namespace visualizer {

// The device path of port number `port` (COM<port>).
std::string SerialPortPath(int port);

class SerialControl {
  public:
    using Frame = std::array<uint8_t, 4>;

    SerialControl() = default;
    // Closes every open port, in ascending port order.
    ~SerialControl();
    SerialControl(const SerialControl&) = delete;
    SerialControl& operator=(const SerialControl&) = delete;

    // Runs `command` (0..18) on `port`; see the README for each command's
    // frame and result.
    bool Command(int port, int command);

    // The pause between the frames of command 14 (1500 ms).
    static constexpr std::chrono::milliseconds kSequencePause{1500};

  private:
    struct Port {
        platform::UniqueFd fd;
        std::mutex lock;
    };

    bool Open(int port);
    void Close(int port);
    // Writes one frame under the port's lock; a failed write purges input.
    static bool Write(Port& port, const Frame& frame);

    std::mutex control_lock_;
    std::map<int32_t, std::unique_ptr<Port>> ports_;
    // Toggle states, named after their commands.
    int32_t s4_ = 1;
    uint8_t s5_ = 0;
    uint8_t s6_ = 0;
    uint8_t s7_ = 0;
    int32_t s15_ = 1;
    uint8_t s16_ = 0;
    int32_t s17_ = 0;
};

}  // namespace visualizer
