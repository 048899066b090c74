// The three notify modes, for tables whose rows run in each: events in the
// connection's own thread, queued to the main thread, or run there while the
// connection's thread waits. A test in the two main-thread modes serves the
// main-thread queue (`CheckSynchronize`) whenever it waits.
#pragma once

#include <string>

#include "core/codec/qvtWebSocket_Types.h"

namespace qvt::test {

inline constexpr TwsNotifyEvent NotifyModes[] = {neNoSync, neAsynchronous, neSynchronous};

inline std::string NotifyModeName(TwsNotifyEvent mode) {
    switch (mode) {
        case neNoSync:
            return "NoSync";
        case neAsynchronous:
            return "Asynchronous";
        case neSynchronous:
            return "Synchronous";
    }
    return "Unknown";
}

}  // namespace qvt::test
