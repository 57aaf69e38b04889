// The reorder ring of one UDP content reception: data packets that arrive
// beyond a gap wait in it until the gap closes, then the consecutive run is
// written to the file in one pass.
//
// Relative position k (1 = the next packet in sequence) is slot
// (k + size + base) % size; `base` is the slot of the last packet written.
// A packet k orders above the last in-sequence one is stored at relative
// position k, so positions 1 .. size - 1 can be held.
#pragma once

#include <cstdio>
#include <vector>

#include "transport/datagram/UDPPack.h"

namespace zU {
namespace Common {

class RecvBuffer {
public:
    static constexpr int ZU_RECV_BUFFER_SLOTS = 1024;

    explicit RecvBuffer(int size = ZU_RECV_BUFFER_SLOTS);
    // Frees every stored packet's data.
    ~RecvBuffer();
    RecvBuffer(const RecvBuffer&) = delete;
    RecvBuffer& operator=(const RecvBuffer&) = delete;

    // The slot of relative position rel; -1 (E "Error relPos:%d") outside 0..size-1.
    int getAbsolutePos(int rel) const;
    // The relative position of slot abs; -1 (E "Error absPos:%d") outside 0..size-1.
    int getRelativePos(int abs) const;
    // Stores pack (taking over its data array) at rel: 0. -1 when rel lies
    // outside 1..size-1 or the slot is taken (W "cannot add packet order
    // %ld"); the data then stays with the caller.
    int addRecvData(const UDPPack& pack, int rel);
    // n = consecutive stored packets from position 1 on; 1 when n > 0 and
    // the packet at n carries the last-packet flag, else 0.
    int scanData(int& n) const;
    // out = the packet at rel (NULL when none): 1 when there is one.
    int getRecvData(int rel, const UDPPack*& out) const;
    // Writes the data of the consecutive run from position 1 on to f, frees
    // it, and makes its last slot the new base: 0. -1 when f is NULL
    // (W "pFile == NULL!") or a write came up short (E "Short write ..."):
    // the run stays stored, base unchanged, so nothing unwritten counts as
    // received. flush false leaves the stream's buffer to the caller, who
    // flushes before it acknowledges what was written.
    int writeToFile(FILE* f, bool flush = true);
    bool isFull() const;
    bool isEmpty() const;
    int size() const { return m_size; }

private:
    struct Slot {
        bool used = false;
        UDPPack pack;
    };
    std::vector<Slot> m_slots;
    int m_size;
    int m_base = 0;
    int m_maxPos = 0;
};

}  // namespace Common
}  // namespace zU
