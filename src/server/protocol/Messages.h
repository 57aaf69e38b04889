// Every message of the local protocol on port 20014, for code that handles
// more than one family.
#pragma once

#include "common/ByteCodec.h"
#include "server/protocol/ActionID.h"
#include "server/protocol/AppListResponses.h"
#include "server/protocol/AppRequests.h"
#include "server/protocol/DataEvents.h"
#include "server/protocol/DataRequests.h"
#include "server/protocol/FileEvents.h"
#include "server/protocol/FileRequests.h"
#include "server/protocol/InteractionApp.h"
#include "server/protocol/NetworkDeviceRes.h"
#include "server/protocol/ReqResBase.h"
#include "server/protocol/RequestFactory.h"
#include "server/protocol/ResultResponses.h"
