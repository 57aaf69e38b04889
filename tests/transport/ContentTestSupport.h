// Helpers for tests of the TCP content transfer: content packets as a peer's
// sender writes them, acknowledgements as read back, and a collector of the
// transfer records that a worker hands to its file-transfer callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/Content.h"
#include "transport/base/FileTransferMessage.h"
#include "transport/base/NetworkClass.h"

namespace vesk_test {

inline void putBe(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The 64-byte description of a content, big-endian as on the wire.
struct Description {
    uint64_t userData = 0;
    uint64_t size = 0;
    uint64_t totalSize = 0;
    uint32_t count = 1;
    uint32_t index = 1;
    uint32_t requestID = 77;
    uint32_t type = VESK::Common::ZU_FILETYPE;
    int32_t geometry[5] = {0, 0, 0, 0, 0};

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> d;
        putBe(d, userData, 8);
        putBe(d, size, 8);
        putBe(d, totalSize != 0 ? totalSize : size, 8);
        putBe(d, count, 4);
        putBe(d, index, 4);
        putBe(d, requestID, 4);
        putBe(d, type, 4);
        for (int32_t g : geometry) putBe(d, static_cast<uint32_t>(g), 4);
        putBe(d, 0, 4);
        return d;
    }
};

// A "zUCon" message. lengthField < 0 writes the true payload length.
inline std::vector<uint8_t> contentPacket(uint8_t local, uint8_t remote, int type, int32_t order,
                                          const std::string& name, const std::vector<uint8_t>& rest,
                                          int lengthField = -1) {
    std::vector<uint8_t> m = {'z', 'U', 'C', 'o', 'n', 0, 0, static_cast<uint8_t>((local & 0x0F) | (remote << 4)), 3};
    putBe(m, static_cast<uint32_t>(type), 2);
    putBe(m, static_cast<uint32_t>(order), 4);
    m.push_back(static_cast<uint8_t>(name.size()));
    m.insert(m.end(), name.begin(), name.end());
    m.insert(m.end(), rest.begin(), rest.end());
    const size_t len = lengthField >= 0 ? static_cast<size_t>(lengthField) : m.size() - 11;
    m[5] = static_cast<uint8_t>(len >> 8);
    m[6] = static_cast<uint8_t>(len);
    return m;
}

// The first-packet part: custom-string length, custom string, description.
inline std::vector<uint8_t> firstPart(const Description& d, const std::string& custom = std::string(),
                                      int customLength = -1) {
    std::vector<uint8_t> p;
    putBe(p, static_cast<uint32_t>(customLength >= 0 ? customLength : static_cast<int>(custom.size())), 4);
    p.insert(p.end(), custom.begin(), custom.end());
    std::vector<uint8_t> b = d.bytes();
    p.insert(p.end(), b.begin(), b.end());
    return p;
}

inline std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct Ack {
    bool whole = false;  // n + 20 bytes arrived with the "zUCak" tag and length field n + 20
    int32_t order = 0;
    int32_t value = 0;
    uint8_t appByte = 0;
    int type = 0;
};

inline int32_t getBe32(const uint8_t* p) {
    return static_cast<int32_t>((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                                (static_cast<uint32_t>(p[2]) << 8) | p[3]);
}

inline Ack parseAck(const uint8_t* a, size_t got, size_t nameLen) {
    Ack ack;
    if (got != nameLen + 20) return ack;
    ack.whole = memcmp(a, "zUCak", 5) == 0 && ((a[5] << 8) | a[6]) == static_cast<int>(nameLen + 20);
    for (size_t i = 19; i < got; ++i) ack.whole = ack.whole && a[i] == 0;
    ack.appByte = a[7];
    ack.type = (a[9] << 8) | a[10];
    ack.order = getBe32(a + 11);
    ack.value = getBe32(a + 15);
    return ack;
}

// One record given to a file-transfer callback, in a form tests compare.
struct TransferEvent {
    uint32_t packetType = 0;
    bool fromSender = false;
    std::string name;  // progress name, or the content's name
    uint64_t current = 0;
    uint64_t total = 0;
    uint64_t contentSize = 0;
    std::string contentData;  // in-memory data of a completion record
    std::string customString;
    uint32_t requestID = 0;
    uint32_t index = 0;
    uint32_t count = 0;
};

// Collects the records of the worker it is installed on (type 4).
class TransferEvents {
public:
    void install(zU::Common::NetworkClass& worker) {
        worker.setCallBack(zU::Common::ZU_INTERACTION_FILETRANSFER, &TransferEvents::record, this);
    }
    std::vector<TransferEvent> all() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    // Events of that packet type.
    std::vector<TransferEvent> of(uint32_t packetType) {
        std::vector<TransferEvent> out;
        for (const TransferEvent& e : all())
            if (e.packetType == packetType) out.push_back(e);
        return out;
    }
    // Waits, woken by every record, until done(*this) holds or timeoutMs passed.
    // done takes the lock itself, so it runs outside it: the count of records
    // seen before it ran tells whether one came meanwhile, and a record that
    // arrives between done and the wait still ends the wait.
    template <typename Done>
    bool waitUntil(Done done, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            const uint64_t seen = recorded();
            if (done(*this)) return true;
            std::unique_lock<std::mutex> hold(m_lock);
            if (!m_changed.wait_until(hold, end, [&] { return m_recorded != seen; })) {
                hold.unlock();
                return done(*this);
            }
        }
    }
    bool waitFor(uint32_t packetType, size_t count, int timeoutMs) {
        return waitUntil([&](TransferEvents& e) { return e.of(packetType).size() >= count; }, timeoutMs);
    }
    void clear() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.clear();
    }
    // Which records wake waitUntil (every record unless set). A waiter that
    // only needs a transfer's end is then not woken by each progress record
    // before it, on the processor of the worker that makes the record.
    void setWakeOn(std::function<bool(const TransferEvent&)> wakes) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_wakeOn = std::move(wakes);
    }
    // Runs on the worker's thread after each record is kept; a test holds a
    // transfer at a point of its choosing with it (RecordHold).
    void setOnRecord(std::function<void(const TransferEvent&)> hook) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_onRecord = std::move(hook);
    }

private:
    static void record(char* data, int len, void* self, void*) {
        zU::Common::FileTransferRecord r;
        const bool ok = zU::Common::FileTransferMessage::read(data, static_cast<size_t>(len), &r);
        TransferEvent e;
        e.packetType = r.packetType;
        e.fromSender = r.fromSender;
        e.name = r.name;
        e.current = r.currentSize;
        e.total = r.totalSize;
        e.requestID = r.trailer.requestID;
        e.index = r.trailer.index;
        e.count = r.trailer.count;
        if (r.content != nullptr) {
            e.name = r.content->getName();
            e.contentSize = r.content->getSize();
            e.customString = r.content->getCustomString();
            const unsigned char* bytes = r.content->getType() == VESK::Common::ZU_DATATYPE ? r.content->getData() : nullptr;
            if (bytes != nullptr) e.contentData.assign(reinterpret_cast<const char*>(bytes), r.content->getSize());
            delete r.content;
        }
        if (!ok) e.packetType |= 0x80000000u;
        TransferEvents* events = static_cast<TransferEvents*>(self);
        std::function<void(const TransferEvent&)> hook;
        {
            std::lock_guard<std::mutex> guard(events->m_lock);
            events->m_events.push_back(e);
            ++events->m_recorded;
            if (!events->m_wakeOn || events->m_wakeOn(e)) events->m_changed.notify_all();
            hook = events->m_onRecord;
        }
        if (hook) hook(e);
    }

    uint64_t recorded() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_recorded;
    }

    std::mutex m_lock;
    std::condition_variable m_changed;  // notified with every record
    std::vector<TransferEvent> m_events;
    uint64_t m_recorded = 0;            // records ever made; m_lock
    std::function<void(const TransferEvent&)> m_onRecord;  // m_lock
    std::function<bool(const TransferEvent&)> m_wakeOn;    // m_lock; empty: every record wakes
};

// Holds the worker thread that makes the first record matching a condition,
// once that record is kept, until release (or holdMs at most): that
// worker's transfer stands still at a known point while the test acts, so
// no test races a transfer that might end first. Its state is shared with
// the hook, so that records made after the hold has gone (a worker that
// goes on after the test's last look) find it still there, released.
class RecordHold {
public:
    ~RecordHold() { release(); }
    template <typename Match>
    void arm(TransferEvents& events, Match match, int holdMs = 30000) {
        const std::shared_ptr<State> state = m_state;
        events.setOnRecord([state, match, holdMs](const TransferEvent& e) {
            std::unique_lock<std::mutex> hold(state->lock);
            if (state->used || !match(e)) return;
            state->used = true;
            state->held = true;
            state->changed.notify_all();
            state->changed.wait_for(hold, std::chrono::milliseconds(holdMs), [&] { return state->released; });
        });
    }
    // Whether a worker was held within timeoutMs.
    bool waitHeld(int timeoutMs) {
        std::unique_lock<std::mutex> hold(m_state->lock);
        return m_state->changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return m_state->held; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(m_state->lock);
        m_state->released = true;
        m_state->changed.notify_all();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool used = false;
        bool held = false;
        bool released = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace vesk_test
