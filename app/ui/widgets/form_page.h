// form_page.h: a page in the grouped style: a vertical scroll area whose column holds, top to
// bottom, the widgets and FormSections added to it, 20 px apart inside a 20 px margin, then a
// stretch. The column takes the viewport's width (no horizontal scrolling); widgets whose height
// follows their width (PageIntro) get the height they need at that width. GUI thread only;
// owned by its parent.
#pragma once

#include <QScrollArea>

class QVBoxLayout;

namespace qmr::app {

class FormSection;

class FormPage : public QScrollArea {
  Q_OBJECT

 public:
  explicit FormPage(QWidget* parent = nullptr);

  // A new section at the end of the column.
  FormSection* addSection(const QString& header = {});
  // Any widget at the end of the column (an EmptyState, a PageIntro, a WarningRow); owned.
  void addWidget(QWidget* w, Qt::Alignment alignment = {});
  // At position `index` of the column (0 = top).
  void insertWidget(int index, QWidget* w, Qt::Alignment alignment = {});
  QVBoxLayout* column() const { return layout; }
  QWidget* content() const { return widget(); }

 private:
  QVBoxLayout* layout;  // of the content widget; its last item is the stretch
};

}  // namespace qmr::app
