// empty_state.h: what an empty page shows: a large symbol (44 px, tertiary ink), the title
// (title-3, semibold) and, when given, a message (secondary ink, centred, wrapped), 10 px apart,
// in a column at most 380 px wide with 48 px above and below, centred in the width it gets.
// GUI thread only; owned by its parent.
#pragma once

#include <QWidget>
#include <optional>

namespace qmr::app {

class PlainLabel;
class SymbolView;

class EmptyState : public QWidget {
  Q_OBJECT

 public:
  EmptyState(const QString& symbol, const QString& title,
             const std::optional<QString>& message = std::nullopt, QWidget* parent = nullptr);

  void set(const QString& symbol, const QString& title, const std::optional<QString>& message);
  QString title() const;
  // None when the state has no message (the label is then hidden).
  std::optional<QString> message() const;
  SymbolView* symbol() const { return symbolView; }

 private:
  SymbolView* symbolView;    // a child
  PlainLabel* titleLabel;    // a child
  PlainLabel* messageLabel;  // a child
};

}  // namespace qmr::app
