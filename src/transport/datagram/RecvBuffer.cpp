// The reorder ring of a UDP content reception.
#include "transport/datagram/RecvBuffer.h"

#include "common/ZULogger.h"
#include "transport/base/PacketHeader.h"

namespace zU {
namespace Common {

RecvBuffer::RecvBuffer(int size) : m_slots(static_cast<size_t>(size > 1 ? size : 2)), m_size(size > 1 ? size : 2) {}

RecvBuffer::~RecvBuffer() {
    for (Slot& s : m_slots) {
        if (s.used) delete[] s.pack.buf;
    }
}

int RecvBuffer::getAbsolutePos(int rel) const {
    if (rel < 0 || rel >= m_size) {
        ZULOGE("Error relPos:%d", rel);
        return -1;
    }
    return (rel + m_size + m_base) % m_size;
}

int RecvBuffer::getRelativePos(int abs) const {
    if (abs < 0 || abs >= m_size) {
        ZULOGE("Error absPos:%d", abs);
        return -1;
    }
    return (abs + m_size - m_base) % m_size;
}

int RecvBuffer::addRecvData(const UDPPack& pack, int rel) {
    // Position 0 is the last packet written; it is never stored again.
    if (rel < 1 || rel >= m_size) return -1;
    const int abs = getAbsolutePos(rel);
    Slot& slot = m_slots[static_cast<size_t>(abs)];
    if (slot.used) {
        ZULOGW("cannot add packet order %ld", static_cast<long>(pack.packetOrder));
        return -1;
    }
    slot.used = true;
    slot.pack = pack;
    if (rel > getRelativePos(m_maxPos)) m_maxPos = abs;
    return 0;
}

int RecvBuffer::scanData(int& n) const {
    n = 0;
    for (int rel = 1; rel < m_size; ++rel) {
        if (!m_slots[static_cast<size_t>((rel + m_base) % m_size)].used) break;
        n = rel;
    }
    if (n == 0) return 0;
    const UDPPack& last = m_slots[static_cast<size_t>((n + m_base) % m_size)].pack;
    return (last.packetOrder & ZU_LASTPACKET_FLAG) != 0 ? 1 : 0;
}

int RecvBuffer::getRecvData(int rel, const UDPPack*& out) const {
    out = nullptr;
    if (rel < 0 || rel >= m_size) return 0;
    const Slot& slot = m_slots[static_cast<size_t>((rel + m_base) % m_size)];
    if (!slot.used) return 0;
    out = &slot.pack;
    return 1;
}

int RecvBuffer::writeToFile(FILE* f, bool flush) {
    if (f == nullptr) {
        ZULOGW("pFile == NULL!");
        return -1;
    }
    int n = 0;
    scanData(n);
    // Written whole before anything is freed: a short write leaves the run
    // stored and the base where it was.
    for (int rel = 1; rel <= n; ++rel) {
        const UDPPack& p = m_slots[static_cast<size_t>((rel + m_base) % m_size)].pack;
        if (p.bufLen > 0 && fwrite(p.buf, 1, static_cast<size_t>(p.bufLen), f) != static_cast<size_t>(p.bufLen)) {
            ZULOGE("Short write of a received packet of %d bytes", p.bufLen);
            return -1;
        }
    }
    if (flush && n > 0 && fflush(f) != 0) {
        ZULOGE("Short write of received data: flush failed");
        return -1;
    }
    for (int rel = 1; rel <= n; ++rel) {
        Slot& slot = m_slots[static_cast<size_t>((rel + m_base) % m_size)];
        delete[] slot.pack.buf;
        slot = Slot();
    }
    const int farthest = getRelativePos(m_maxPos);
    m_base = (m_base + n) % m_size;
    // The farthest stored packet moves n positions closer; none left beyond
    // the run puts it on the new base.
    m_maxPos = farthest > n ? (farthest - n + m_base) % m_size : m_base;
    return 0;
}

bool RecvBuffer::isFull() const { return getRelativePos(m_maxPos) == m_size - 1; }

bool RecvBuffer::isEmpty() const { return getRelativePos(m_maxPos) == 0; }

}  // namespace Common
}  // namespace zU
