// devices_view.h: the Computers page: every computer signed in to the account, this one first
// and then by name (AppModel::sortedDevices), one DeviceRow each, rebuilt in place from each
// snapshot the model publishes. Under the rows, three grey lines: who the computers are signed
// in as (PageRules::devicesIntro), that a removed computer can sign in again, and how to add
// one. An empty list shows no rows and still the three lines.
//
// Remove asks "Remove NAME from your account?" (destructive "Remove"). Confirmed, the computer's
// id joins `removing` (its row reads "Removing…" and both its Remove items are disabled) and
// "remove_device" runs on the model's pool, never on the GUI thread: the service may take up to
// its limit to answer. Back on the GUI thread the id leaves `removing`; a failure, whatever its
// text, is the one notice "That computer couldn't be removed. Try again."; the snapshot is
// re-read either way. Several removals may run at once, each by its id; one in flight goes on
// when the page goes (its follow-ups belong to the model), and `removing` goes with the page.
//
// GUI thread only; owned by the main view, which makes it while the page is selected; the model
// outlives it.
#pragma once

#include <QSet>
#include <QString>

#include "app/model/core_model.h"
#include "app/ui/widgets/form_page.h"

namespace qmr::app {

class AppModel;
class DeviceRow;
class FormSection;
class PageIntro;

class DevicesView : public FormPage {
  Q_OBJECT

 public:
  explicit DevicesView(AppModel& model, QWidget* parent = nullptr);

  // Asks to confirm, then removes `device` from the account.
  void remove(const Device& device);

  FormSection* section() const { return list; }
  DeviceRow* row(const QString& id) const;
  // The footer's three lines, in order.
  QList<PageIntro*> footerLines() const { return lines; }
  bool isRemoving(const QString& id) const { return removing.contains(id); }

 private:
  void rebuild();

  AppModel& model;
  FormSection* list;        // a child
  QList<PageIntro*> lines;  // in the section's footer
  QSet<QString> removing;   // ids of the computers a removal runs for
};

}  // namespace qmr::app
