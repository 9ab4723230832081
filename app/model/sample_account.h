// sample_account.h: the account the demo shows. The sign-in screen's presets fill its address in
// and the demo recorder types the same one, so a recording and a preset screenshot agree.
#pragma once

#include <QString>

namespace qmr::app {

// The sample e-mail address (the demo's account).
inline const QString kSampleEmail = QStringLiteral("demo@example.com");

}  // namespace qmr::app
