// A repair of asfmux's output on its way to the file. The muxer writes
// fixed-size data packets; the last one of a recording is short, and asfmux
// gives it a packet length of only the bytes in use, with the rest as
// padding. Readers disagree on that: ffmpeg (and so most players) takes the
// padding as lying inside the stated length, finds it too long ("invalid
// padsize") and loses the packet's frames. The packet's length field is set
// to the full packet size, which every reader takes the same way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace visualizer {

// `packet` holds one ASF data packet of `packet_size` bytes (a muxer output
// buffer of exactly that size). When its length field states less than the
// packet size and length plus padding fill the packet, the field is set to the
// packet size; true when the packet was changed.
bool RepairShortAsfPacket(uint8_t* packet, size_t size, uint32_t packet_size);

}  // namespace visualizer
