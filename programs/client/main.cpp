// Pellumo: the file-transfer client program. No arguments: Start connects to
// the host and port in the window (127.0.0.1:8750 at first).
#include <QApplication>

#include "ProgramWakeHook.h"
#include "fPellumo.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Pellumo");
    qvt::TProgramWakeHook wakeHook(application);
    qvt::TFRMPellumo FRMPellumo;
    FRMPellumo.show();
    return QApplication::exec();
}
