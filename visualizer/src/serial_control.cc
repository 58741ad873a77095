/*
 * Drives cameras over serial ports by turning a port and command number into four-byte frames.
 * Command is the entry point and holds the control lock throughout; Open, Close and the toggle
 * states rely on that lock and do not take it themselves. Command 0 must succeed on a port before
 * other commands reach it, since they look it up in the port map. The toggle states belong to the
 * object, so switching on one port changes what the next port is sent.
 */
#include "serial_control.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace visualizer {

namespace {

// Only the third byte varies: Cmd(0xDE) gives 5A 00 DE FD.
constexpr SerialControl::Frame Cmd(uint8_t code) {
    return {0x5A, 0x00, code, 0xFD};
}

constexpr SerialControl::Frame kOpenFrame = Cmd(0xDE);
constexpr SerialControl::Frame kCloseFrame = Cmd(0xDF);

// Commands whose frame is fixed and whose result is true whenever the port is
// open; 0 marks the commands with their own handling.
constexpr uint8_t kFixedCodes[19] = {0,    0,    0x3F, 0x40, 0, 0, 0, 0, 0,   0,
                                     0x30, 0x31, 0x44, 0x45, 0, 0, 0, 0, 0x66};

// Applies 9600 8N1 over the port's current state, RTS held on, and purges
// both directions. A pty has no modem lines: RTS failing with ENOTTY or
// EINVAL is the line's absence, not the port's failure.
bool Configure(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        return false;
    }
    cfmakeraw(&tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    // Hardware flow control is turned off so that the driver does not operate RTS itself, which
    // would conflict with holding it on below. CLOCAL makes the port ignore the carrier line.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        return false;
    }
    int rts = TIOCM_RTS;
    if (ioctl(fd, TIOCMBIS, &rts) != 0 && errno != ENOTTY && errno != EINVAL) {
        return false;
    }
    return tcflush(fd, TCIOFLUSH) == 0;
}

}  // namespace

std::string SerialPortPath(int port) {
    char name[50];
    std::snprintf(name, sizeof name, "com%d", port);
    if (const char* dir = std::getenv("TABULO_SERIAL_DIR"); dir != nullptr && *dir != '\0') {
        std::string candidate = std::string(dir) + "/" + name;
        if (access(candidate.c_str(), F_OK) == 0) {
            return candidate;
        }
    }
    // Device numbers start at zero, so port 1 falls back to /dev/ttyS0.
    return "/dev/ttyS" + std::to_string(port - 1);
}

SerialControl::~SerialControl() {
    // Close expects this lock to be held already. It also erases the entry it closes, which is
    // what ends the loop.
    std::lock_guard control(control_lock_);
    while (!ports_.empty()) {
        Close(ports_.begin()->first);
    }
}

bool SerialControl::Write(Port& port, const Frame& frame) {
    std::lock_guard lock(port.lock);
    if (!port.fd.Valid()) {
        return false;
    }
    ssize_t n;
    // A signal that arrives before any byte is written gives EINTR, and the whole frame can be
    // sent again. A short count is a failure instead: repeating the frame would put stray bytes in
    // front of it.
    do {
        n = write(port.fd.Get(), frame.data(), frame.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(frame.size())) {
        tcflush(port.fd.Get(), TCIFLUSH);
        return false;
    }
    return true;
}

bool SerialControl::Open(int port) {
    if (ports_.count(port) != 0) {
        return true;
    }
    auto entry = std::make_unique<Port>();
    entry->fd.Reset(open(SerialPortPath(port).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!entry->fd.Valid()) {
        return false;
    }
    // Without sharing: a second open of the port fails (except for root).
    if (ioctl(entry->fd.Get(), TIOCEXCL) != 0 && errno != ENOTTY) {
        return false;
    }
    if (!Configure(entry->fd.Get()) || !Write(*entry, kOpenFrame)) {
        return false;
    }
    // The port is stored only after it was configured and took the opening frame, so a failed
    // attempt leaves no entry and command 0 can be tried again. For a stored port, command 0
    // returns true without sending anything.
    ports_.emplace(port, std::move(entry));
    return true;
}

void SerialControl::Close(int port) {
    auto it = ports_.find(port);
    if (it == ports_.end()) {
        return;
    }
    // The closing frame must go out while the descriptor is still open; its result does not stop
    // the close.
    Write(*it->second, kCloseFrame);
    {
        // This guard has to end before the erase below, which destroys the Port together with its
        // mutex.
        std::lock_guard lock(it->second->lock);
        if (it->second->fd.Valid()) {
            ioctl(it->second->fd.Get(), TIOCNXCL);
        }
        it->second->fd.Reset();
    }
    ports_.erase(it);
}

bool SerialControl::Command(int port, int command) {
    // The upper bound also keeps the index into kFixedCodes within its 19 entries.
    if (port < 0 || command < 0 || command > 18) {
        return false;
    }
    std::lock_guard control(control_lock_);
    if (command == 0) {
        return Open(port);
    }
    auto it = ports_.find(port);
    if (it == ports_.end()) {
        return false;
    }
    Port& p = *it->second;
    if (kFixedCodes[command] != 0) {
        Write(p, Cmd(kFixedCodes[command]));
        return true;
    }
    switch (command) {
        case 1:
            // Close destroys the Port that p refers to, so p must not be used after this call.
            Close(port);
            return false;
        case 4:
            // This state starts at 1, so the first command 4 sends 0x8A and the second 0x89. As
            // with the other toggles, it changes before the write and keeps the new value whatever
            // the write returns.
            if (s4_ == 0) {
                s4_ = 1;
                return Write(p, Cmd(0x89));
            }
            s4_ = 0;
            return Write(p, Cmd(0x8A));
        case 5:
            if (s5_ != 0) {
                s5_ = 0;
                return Write(p, Cmd(0x4B));
            }
            s5_ = 1;
            return Write(p, Cmd(0x4C));
        case 6:
            if (s6_ != 0) {
                s6_ = 0;
                return Write(p, Cmd(0x51));
            }
            s6_ = 1;
            return Write(p, Cmd(0x50));
        case 7:
            if (s7_ != 0) {
                s7_ = 0;
                return Write(p, Frame{0xC0, 0x04, 0x02, 0xF0});
            }
            s7_ = 1;
            return Write(p, Frame{0xC0, 0x04, 0x01, 0xF0});
        case 8:
            Write(p, Frame{0xC0, 0x03, 0x07, 0xF0});
            return true;
        case 9:
            Write(p, Frame{0xC0, 0x03, 0x08, 0xF0});
            return true;
        case 14:
            Write(p, Cmd(0x32));
            // Other commands, on every port, wait during both pauses because the control lock
            // stays held.
            std::this_thread::sleep_for(kSequencePause);
            Write(p, Cmd(0x42));
            std::this_thread::sleep_for(kSequencePause);
            Write(p, Cmd(0x41));
            return true;
        case 15:
            if (s15_ == 1) {
                s15_ = 0;
                return Write(p, Cmd(0x8C));
            }
            s15_ = 1;
            return Write(p, Cmd(0x8B));
        case 16:
            if (s16_ != 0) {
                s16_ = 0;
                return Write(p, Cmd(0x4F));
            }
            s16_ = 1;
            return Write(p, Cmd(0x4D));
        case 17:
            // Cycles through three frames, C2, C4 and C0, then starts again.
            switch (s17_) {
                case 0:
                    s17_ = 1;
                    return Write(p, Cmd(0xC2));
                case 1:
                    s17_ = 2;
                    return Write(p, Cmd(0xC4));
                case 2:
                    s17_ = 0;
                    return Write(p, Cmd(0xC0));
                default:
                    return false;
            }
        default:
            return false;
    }
}

}  // namespace visualizer
