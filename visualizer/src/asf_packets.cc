/*
 * Rewrites the length field of a short ASF data packet to the full packet size, in place.
 * RepairShortAsfPacket walks the header by the field widths its flags give, checks that the three
 * fields lie inside the buffer, and writes only after every test has passed, so a false result
 * leaves the packet untouched.
 */
#include "asf_packets.h"

#include "platform/coding.h"

namespace visualizer {

namespace {

// Length of a field of the packet's "length type flags" (0, 1, 2 or 4 bytes).
size_t FieldBytes(unsigned type) {
    static constexpr size_t kBytes[] = {0, 1, 2, 4};
    return kBytes[type & 3];
}

uint32_t ReadField(const uint8_t* p, size_t bytes) {
    switch (bytes) {
        case 1:
            return p[0];
        case 2:
            return platform::DecodeFixed16(p);
        case 4:
            return platform::DecodeFixed32(p);
        default:
            return 0;
    }
}

}  // namespace

bool RepairShortAsfPacket(uint8_t* packet, size_t size, uint32_t packet_size) {
    if (packet == nullptr || size != packet_size || size < 8) {
        return false;
    }
    size_t at = 0;
    // Error correction data first, when flagged (bit 7): its length is in
    // the low four bits.
    if ((packet[0] & 0x80) != 0) {
        at = 1 + (packet[0] & 0x0F);
    }
    if (at + 2 > size) {
        return false;
    }
    const uint8_t flags = packet[at];
    at += 2;  // length type flags, property flags
    const size_t length_bytes = FieldBytes(flags >> 5);
    const size_t sequence_bytes = FieldBytes(flags >> 1);
    const size_t padding_bytes = FieldBytes(flags >> 3);
    // The new length must fit the width the field already has, so a missing or one-byte field is
    // refused.
    if (length_bytes < 2 || at + length_bytes + sequence_bytes + padding_bytes > size) {
        return false;
    }
    uint8_t* length_field = packet + at;
    const uint32_t length = ReadField(length_field, length_bytes);
    const uint32_t padding = ReadField(length_field + length_bytes + sequence_bytes, padding_bytes);
    // The sum is taken in 64 bits so that it cannot wrap. For a size of 3200, length 1000 with
    // padding 2200 qualifies; the padding field keeps its 2200.
    if (length >= packet_size || uint64_t(length) + padding != packet_size) {
        return false;
    }
    if (length_bytes == 2) {
        if (packet_size > 0xFFFF) {
            return false;
        }
        platform::EncodeFixed16(length_field, static_cast<uint16_t>(packet_size));
    } else {
        platform::EncodeFixed32(length_field, packet_size);
    }
    return true;
}

}  // namespace visualizer
