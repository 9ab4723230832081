// connection_section.h: the Account page's Connection section: how other computers reach this
// one, in one line (ConnectionRules::summary) over "How this computer can be reached", behind a
// disclosure arrow; opened, five labelled values: Service, Router, Port mapping, Ports and
// Computer ID (the device ID in the system's fixed-width font at 12 px). Labels are 110 px wide
// in secondary ink; values wrap, and can be selected with the mouse and the keyboard, so they
// can be copied.
//
// set() updates every text in place from a snapshot, so an open section stays open, and a
// selection stays put, while snapshots arrive. It starts closed each time it is made (the
// Account page makes it anew with the page) and sends nothing to the core.
//
// GUI thread only; owned by its parent (the Account page's "Connection" section).
#pragma once

#include <QWidget>

#include "app/model/core_model.h"

class QToolButton;

namespace qmr::app {

class PlainLabel;

class ConnectionSection : public QWidget {
  Q_OBJECT

 public:
  explicit ConnectionSection(QWidget* parent = nullptr);

  void set(const Snapshot& s);

  bool isOpen() const;
  void setOpen(bool open);

  QToolButton* disclosure() const { return arrow; }
  PlainLabel* summary() const { return summaryLabel; }
  PlainLabel* caption() const { return captionLabel; }
  QWidget* details() const { return box; }
  // The value shown for a row's label ("Service", "Router", "Port mapping", "Ports",
  // "Computer ID"); null for any other.
  PlainLabel* value(const QString& label) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QToolButton* arrow;  // children
  PlainLabel* summaryLabel;
  PlainLabel* captionLabel;
  QWidget* box;                               // the rows; hidden while closed
  QList<QPair<QString, PlainLabel*>> values;  // label -> value, in shown order
};

}  // namespace qmr::app
