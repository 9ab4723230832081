// ui_doubles.h: stand-ins for the desktop that page tests install for their lifetime: a folder
// chooser that answers at once from a script and keeps every request, and a file viewer that
// only records what it was asked to open or reveal. GUI thread of a widget test; one of each
// at a time (they replace the process-wide chooser and viewer).
#pragma once

#include <QString>
#include <QStringList>
#include <deque>
#include <optional>
#include <vector>

#include "app/ui/finder.h"
#include "app/ui/folder_chooser.h"

namespace qmr::app {

class ChooserDouble : public FolderChooser {
 public:
  ChooserDouble() { OpenPanels::setChooser(this); }
  ~ChooserDouble() override { OpenPanels::setChooser(nullptr); }
  ChooserDouble(const ChooserDouble&) = delete;
  ChooserDouble& operator=(const ChooserDouble&) = delete;

  // The next answer: a folder, or none for a cancel. Unscripted requests are cancelled.
  void answer(std::optional<QString> folder) { answers.push_back(std::move(folder)); }

  void choose(QWidget*, const FolderRequest& request,
              std::function<void(std::optional<QString>)> done) override {
    requests.push_back(request);
    std::optional<QString> a;
    if (!answers.empty()) {
      a = answers.front();
      answers.pop_front();
    }
    done(a);
  }

  std::vector<FolderRequest> requests;
  std::deque<std::optional<QString>> answers;
};

class ViewerDouble : public FileViewer {
 public:
  ViewerDouble() { Finder::setViewer(this); }
  ~ViewerDouble() override { Finder::setViewer(nullptr); }
  ViewerDouble(const ViewerDouble&) = delete;
  ViewerDouble& operator=(const ViewerDouble&) = delete;

  void open(const QString& folder) override { opened << folder; }
  void reveal(const QString& file) override { revealed << file; }

  QStringList opened;
  QStringList revealed;
};

}  // namespace qmr::app
