// Vornask: the file-transfer server program. No arguments: it listens on
// port 8750 and saves received files into the current directory.
#include <QApplication>

#include "ProgramWakeHook.h"
#include "fVornask.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("Vornask");
    qvt::TProgramWakeHook wakeHook(application);
    qvt::TForm6 window;
    window.show();
    return QApplication::exec();
}
