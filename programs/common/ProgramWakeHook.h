// Drains the library's main-thread queue from Qt's event loop: whenever the
// queue gets work, a queued call of `CheckSynchronize` is posted to the
// application object.
#pragma once

class QCoreApplication;

namespace qvt {

/// Installs the wake hook for its lifetime; make it in the main thread after
/// the application object and destroy it before that object.
class TProgramWakeHook {
public:
    explicit TProgramWakeHook(QCoreApplication& aApplication);
    ~TProgramWakeHook();
    TProgramWakeHook(const TProgramWakeHook&) = delete;
    TProgramWakeHook& operator=(const TProgramWakeHook&) = delete;
};

}  // namespace qvt
