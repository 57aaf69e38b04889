// Messages that report peer apps: the answer to a search (44) with its array
// of records, and the event of a peer app added or removed (45).
#pragma once

#include <cstdint>

#include "server/protocol/ActionID.h"
#include "server/protocol/InteractionApp.h"
#include "server/protocol/ReqResBase.h"

namespace VESK {

// Event codes of InterAppChangeRes.
enum AppChangeEvent : int32_t {
    APP_CHANGE_ADDED = 1,    // a peer app was added
    APP_CHANGE_REMOVED = 2,  // a peer app was removed
};

// SearchAppRes (44), 304 n + 12 bytes, n = nCount:
//   offset     size    field
//        0        4    nActionID  44
//        4        4    nCount     i32 n, the number of records
//        8    304 n    pInterApp  n InteractionApp records
//   8 + 304 n     4    nResult    i32
class SearchAppRes : public ReqResBase {
public:
    static constexpr const char* kClassName = "SearchAppRes";
    static constexpr unsigned int kFixedSize = 12;

    SearchAppRes();  // no records, nResult 0
    ~SearchAppRes() override;
    SearchAppRes(const SearchAppRes&) = delete;
    SearchAppRes& operator=(const SearchAppRes&) = delete;

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    // Replaces the records with count default records (count <= 0: none) for
    // the caller to fill; false, with no records kept, when memory ran out.
    bool allocateApps(int32_t count);

    int32_t nCount;
    InteractionApp* pInterApp;  // owned array of nCount records, NULL when none
    int32_t nResult;

private:
    void freeApps();
};

// InterAppChangeRes (event 45), 316 bytes:
//   offset size field
//        0    4 nActionID   45
//        4    4 nResult     0
//        8    4 nEventType  i32 APP_CHANGE_ADDED or APP_CHANGE_REMOVED
//       12  304 interApp    the peer app as the peer list holds it
class InterAppChangeRes : public ReqResBase {
public:
    static constexpr const char* kClassName = "InterAppChangeRes";
    static constexpr unsigned int kFixedSize = 316;

    InterAppChangeRes();  // nResult 0, nEventType 0 (none yet), interApp default

    unsigned int GetBuffer(void* buf) const override;
    void FromBuffer(const void* buf, unsigned int size) override;
    unsigned int GetSize() const override;

    int32_t nResult;
    int32_t nEventType;
    InteractionApp interApp;
};

}  // namespace VESK
