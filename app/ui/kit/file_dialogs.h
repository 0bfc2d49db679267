#pragma once
// The file-open and file-save dialogs without a nested event loop: the answer arrives through
// the dialog's signals, and a dialog closed or destroyed in any other way answers nothing.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

class QFileDialog;
class QWidget;

namespace pevra {

// Shows the dialog (which deletes itself on close) and gives the chosen file.
QCoro::Task<std::optional<QString>> askFile(QFileDialog *dialog);
// One existing file, starting in the home folder.
QCoro::Task<std::optional<QString>> chooseOpenFile(QWidget *anchor, const QString &title = {});
// A place to save to, starting in Downloads with the suggested name; the dialog joins the name
// to the folder the user picks.
QCoro::Task<std::optional<QString>> chooseSaveFile(QWidget *anchor, const QString &suggested);

} // namespace pevra
