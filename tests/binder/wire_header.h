// The binder stand-in's frame header as the wire carries it (host byte order), for tests
// that write frames by hand.
#pragma once

#include <cstdint>

namespace kesu::test {

struct WireHeader {
    uint32_t magic = 0x444e424b;  // "KBND"
    uint16_t version = 1;
    uint16_t kind = 1;  // 1 request, 2 reply
    uint32_t code = 0;
    int32_t status = 0;
    uint32_t flags = 0;
    uint32_t dataLength = 0;
    uint32_t fdCount = 0;
    uint32_t reserved = 0;
    uint64_t token = 0;
};
static_assert(sizeof(WireHeader) == 40, "as on the wire");

// The interface query, answered by the transport itself.
constexpr uint32_t kInterfaceCode = 0x5f4e5446;

// The header of an interface query request.
inline WireHeader request(uint32_t dataLength = 0, uint32_t fdCount = 0) {
    WireHeader h;
    h.code = kInterfaceCode;
    h.dataLength = dataLength;
    h.fdCount = fdCount;
    return h;
}

}  // namespace kesu::test
