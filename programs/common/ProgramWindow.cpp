/*
 * Places a window on the primary screen according to its side, ties a label to a slider, and gives
 * the current folder with a trailing slash. Each call to PlaceProgramWindow works from the screen
 * and its own window alone, so two programs need not know of each other to end up side by side.
 */
#include "ProgramWindow.h"

#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSlider>
#include <QWidget>
#include <algorithm>

#include "ProgramDisplay.h"

namespace qvt {

void PlaceProgramWindow(QWidget& aWindow, TProgramSide aSide) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    const QSize size = aWindow.frameGeometry().size();
    constexpr int Gap = 8;
    QPoint at;
    if (area.width() >= 2 * size.width() + Gap) {
        // A window taller than the screen starts at the top edge, not above it.
        const int y = area.top() + std::max(0, (area.height() - size.height()) / 2);
        // The server ends half a gap left of the centre and the client begins half a gap right of
        // it: with the centre at 960 and a width of 600, they start at 356 and 964.
        const int left = area.center().x() - size.width() - Gap / 2;
        at = QPoint(aSide == TProgramSide::Server ? left : left + size.width() + Gap, y);
    } else {
        at = aSide == TProgramSide::Server
                 ? area.topLeft()
                 : QPoint(std::max(area.left(), area.right() - size.width()),
                          std::max(area.top(), area.bottom() - size.height()));
    }
    aWindow.move(at);
}

void ShowBufferSize(QSlider& aSlider, QLabel& aLabel, std::int64_t aLargest) {
    // Holds the label by reference. The label is also the context of the connection below, so Qt
    // drops the connection when the label is destroyed.
    const auto show = [&aLabel, aLargest](int value) {
        aLabel.setText(QString::fromStdString(detail::BufferSizeText(value, aLargest)));
    };
    // Needed once by hand, as the signal comes only when the value changes.
    show(aSlider.value());
    // valueChanged comes while the handle is dragged, as tracking is on.
    QObject::connect(&aSlider, &QSlider::valueChanged, &aLabel, show);
}

QString CurrentFolder() {
    QString folder = QDir::currentPath();
    if (!folder.endsWith('/')) folder += '/';
    return folder;
}

}  // namespace qvt
