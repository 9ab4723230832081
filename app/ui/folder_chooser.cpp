/*
 * Opens a new file dialog for each request and turns its finished signal into one call of `done`.
 * The dialog deletes itself on closing, so nothing here keeps a pointer to it.
 */
#include "app/ui/folder_chooser.h"

#include <QFileDialog>

namespace qmr::app {
namespace {

class DialogChooser : public FolderChooser {
 public:
  void choose(QWidget* parent, const FolderRequest& request,
              std::function<void(std::optional<QString>)> done) override {
    auto* dialog = new QFileDialog(parent, request.message, request.startDir);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    QFileDialog::Options options = QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog;
    // ReadOnly stops the user from making folders, and from renaming or deleting them in the
    // dialog.
    if (!request.canCreate) options |= QFileDialog::ReadOnly;
    dialog->setOptions(options);
    dialog->setLabelText(QFileDialog::Accept, request.prompt);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
      std::optional<QString> chosen;
      // Accepting with nothing selected counts as a cancel, which also keeps front() off an empty
      // list.
      if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
        chosen = dialog->selectedFiles().front();
      }
      done(chosen);
    });
    dialog->open();
  }
};

FolderChooser* current = nullptr;

}  // namespace

namespace OpenPanels {

FolderChooser& chooser() {
  static DialogChooser dialog;
  return current != nullptr ? *current : dialog;
}

void setChooser(FolderChooser* c) { current = c; }

}  // namespace OpenPanels

}  // namespace qmr::app
