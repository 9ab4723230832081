// recovered_view.h: the Recovered Files page: the copies the core keeps of files a sync deleted
// or overwrote, newest first (the model's list, in the core's order), one RecoveredRow each, or
// "Nothing recovered"; under them the explanation of the 30 days. It reloads the list each time
// it is shown and after each of its commands.
//
// Restore runs "restore_recovered" on the model's pool rather than on the GUI thread (a copy
// back across volumes would freeze the window); its follow-ups keep their order on the GUI
// thread: the file manager shows the restored file where it now lies, or a notice "That didn't
// work" carries the core's text; then the list and the snapshot (with the sidebar's badge) are
// re-read. Meanwhile the row's Restore is disabled. "Delete Now…" asks first ("Delete this
// copy now?", destructive "Delete"), then runs "delete_recovered" through the model and reloads
// the list. These follow-ups belong to the model, not the page: they run also when the user
// has left the page.
//
// GUI thread only; owned by the main view, which makes it while the page is selected; the
// model outlives it.
#pragma once

#include <QSet>
#include <QString>

#include "app/model/core_model.h"
#include "app/ui/widgets/form_page.h"

namespace qmr::app {

class AppModel;
class EmptyState;
class FormSection;
class RecoveredRow;

class RecoveredView : public FormPage {
  Q_OBJECT

 public:
  explicit RecoveredView(AppModel& model, QWidget* parent = nullptr);

  void restore(const RecoveredFile& file);
  // Asks to confirm, then deletes the copy.
  void remove(const RecoveredFile& file);

  FormSection* section() const { return list; }
  RecoveredRow* row(const QString& path) const;
  EmptyState* emptyState() const { return empty; }

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void rebuild();

  AppModel& model;
  FormSection* list;        // a child
  EmptyState* empty;        // a child of the section's box while the list is empty
  QSet<QString> restoring;  // paths of the copies a restore runs for
};

}  // namespace qmr::app
