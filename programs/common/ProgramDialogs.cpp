/*
 * Answers the window's questions with Qt's modal dialogs, turning Qt's empty result into `nullopt`
 * so that callers need only one test for a cancelled choice.
 */
#include "ProgramDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace qvt {

std::optional<QString> TProgramQtDialogs::OpenFile(QWidget* aParent) {
    const QString name = QFileDialog::getOpenFileName(aParent);
    if (name.isEmpty()) return std::nullopt;
    return name;
}

std::optional<QString> TProgramQtDialogs::ChooseFolder(QWidget* aParent, const QString& aCurrent) {
    const QString name =
        QFileDialog::getExistingDirectory(aParent, QStringLiteral("Save Folder"), aCurrent);
    if (name.isEmpty()) return std::nullopt;
    return name;
}

void TProgramQtDialogs::ShowError(QWidget* aParent, const QString& aText) {
    // The box is modal: the call returns only after the user closes it.
    QMessageBox::critical(aParent, QApplication::applicationName(), aText);
}

QTime TProgramQtDialogs::CurrentTime() {
    return QTime::currentTime();
}

}  // namespace qvt
