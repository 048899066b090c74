/*
 * Answers requests for a file name, an error box and the time with Qt's own dialogs and clock. Qt
 * gives an empty string when a file dialog is cancelled; both file calls turn that into nullopt,
 * so a caller that gets a value has a name.
 */
#include "VornaskDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace qvt {

std::optional<QString> TVornaskQtDialogs::OpenFile(QWidget* aParent) {
    const QString name = QFileDialog::getOpenFileName(aParent);
    if (name.isEmpty()) return std::nullopt;
    return name;
}

std::optional<QString> TVornaskQtDialogs::SaveFile(QWidget* aParent) {
    const QString name = QFileDialog::getSaveFileName(aParent);
    if (name.isEmpty()) return std::nullopt;
    return name;
}

void TVornaskQtDialogs::ShowError(QWidget* aParent, const QString& aText) {
    QMessageBox::critical(aParent, QApplication::applicationName(), aText);
}

QTime TVornaskQtDialogs::CurrentTime() {
    return QTime::currentTime();
}

}  // namespace qvt
