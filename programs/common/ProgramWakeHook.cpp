#include "ProgramWakeHook.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QtGlobal>
#include <exception>

#include "core/qvtWebSocket_Helpers.h"

namespace qvt {
namespace {

void DrainMainThreadQueue();

void PostDrain(QCoreApplication* application) {
    QMetaObject::invokeMethod(application, &DrainMainThreadQueue, Qt::QueuedConnection);
}

void DrainMainThreadQueue() {
    // One pass runs what was queued when it began; calls queued meanwhile did
    // not wake us (the queue was not empty), so another pass follows until a
    // pass finds nothing. Each pass is a separate event, so the window stays
    // responsive under a stream of calls. A failing call is reported and the
    // calls after it still run.
    bool ran = true;
    try {
        ran = CheckSynchronize();
    } catch (const std::exception& e) {
        qWarning("Queued call failed: %s", e.what());
    } catch (...) {
        qWarning("Queued call failed.");
    }
    if (ran) PostDrain(QCoreApplication::instance());
}

}  // namespace

TProgramWakeHook::TProgramWakeHook(QCoreApplication& aApplication) {
    QCoreApplication* application = &aApplication;
    // Called from any thread; a queued invocation is safe across threads.
    SetMainThreadWakeHook([application] { PostDrain(application); });
    // Work queued before the hook existed would otherwise wait for the next wake.
    PostDrain(application);
}

TProgramWakeHook::~TProgramWakeHook() {
    SetMainThreadWakeHook({});
}

}  // namespace qvt
