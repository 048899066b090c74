// The window's dialogs and clock behind one seam, so a test can answer the
// file and folder dialogs, see the error messages and set the time of log lines.
#pragma once

#include <QString>
#include <QTime>
#include <optional>

class QWidget;

namespace qvt {

class TProgramDialogs {
public:
    virtual ~TProgramDialogs() = default;

    /// An existing file to send; nullopt when cancelled.
    virtual std::optional<QString> OpenFile(QWidget* aParent) = 0;
    /// A folder to save received files into, starting at `aCurrent`;
    /// nullopt when cancelled.
    virtual std::optional<QString> ChooseFolder(QWidget* aParent, const QString& aCurrent) = 0;
    /// The application's error message for a failed action.
    virtual void ShowError(QWidget* aParent, const QString& aText) = 0;
    /// The time of day written in front of each log line.
    [[nodiscard]] virtual QTime CurrentTime() = 0;
};

/// Qt's file dialogs, a critical message box and the system clock.
class TProgramQtDialogs : public TProgramDialogs {
public:
    std::optional<QString> OpenFile(QWidget* aParent) override;
    std::optional<QString> ChooseFolder(QWidget* aParent, const QString& aCurrent) override;
    void ShowError(QWidget* aParent, const QString& aText) override;
    [[nodiscard]] QTime CurrentTime() override;
};

}  // namespace qvt
